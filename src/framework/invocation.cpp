/*
 * Delivers an invocation's answer to its sink, with one flag shared by all copies of the channel
 * deciding who sends.
 */
#include "src/framework/invocation.h"

namespace talvo::framework {

ReplyChannel::ReplyChannel(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

ReplyChannel::State::~State() {
  if (!done.exchange(true) && sink) {
    sink(Answer(Error{"command ended without an answer"}));
  }
}

bool ReplyChannel::answer(Answer answer) {
  if (!state_) return false;
  // The atomic exchange lets only one of several racing threads through.
  if (state_->done.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(answer));
  return true;
}

bool ReplyChannel::answered() const { return state_ && state_->done.load(); }

}  // namespace talvo::framework
