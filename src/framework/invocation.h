#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "src/framework/result.h"

namespace talvo::framework {

// What a command answers: a JSON success value, or an error string (an
// error word or an error text) that the page receives as the rejection.
//
// The value goes to the page with its objects' members in the order they
// were written: a record built as an ordered_json keeps its own order, a
// value held as nlohmann::json has its members by name.
class Answer {
 public:
  Answer(nlohmann::json value) : value_(nlohmann::ordered_json(std::move(value))) {}  // NOLINT
  Answer(nlohmann::ordered_json value) : value_(std::move(value)) {}                  // NOLINT
  Answer(Error error) : error_(std::move(error)) {}                                   // NOLINT
  Answer(Result<nlohmann::json> result) {                                             // NOLINT
    if (result) {
      value_ = nlohmann::ordered_json(std::move(result).value());
    } else {
      error_ = result.error();
    }
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  // The success value as JSON data, for the program's own use (member order
  // plays no part in comparing it).
  nlohmann::json value() const { return nlohmann::json(*value_); }
  // The success value as the page receives it.
  const nlohmann::ordered_json& page_value() const { return *value_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<nlohmann::ordered_json> value_;
  std::optional<Error> error_;
};

// The answer of a command that only succeeds or fails: null on success, the
// failure's display text otherwise.
inline Answer status_answer(const Status& status) {
  if (!status) return status.error();
  return nlohmann::json(nullptr);
}

// The one-shot answer path of an invocation. Copies share one state: the
// first answer goes out, every later one is dropped. When the last copy goes
// away unanswered (a task that lost its invocation), the page still gets an
// error, so that no promise on the page waits forever.
//
// The sink is called at most once, so it needs no guard of its own.
// Thread-safe: a task may answer from any thread; the sink marshals.
class ReplyChannel {
 public:
  using Sink = std::function<void(Answer)>;

  ReplyChannel() = default;
  explicit ReplyChannel(Sink sink);

  // Each returns true when this call was the answer that went out.
  bool answer(Answer answer);
  bool resolve(nlohmann::json value) { return answer(Answer(std::move(value))); }
  bool reject(std::string error) { return answer(Answer(Error{std::move(error)})); }

  bool answered() const;
  bool valid() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State();
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

// One call from the page: a command name exactly as sent, the argument object
// (possibly empty) and the reply channel.
struct Invocation {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
  ReplyChannel reply;
};

}  // namespace talvo::framework
