/*
 * Expands printf-style messages: formatv walks the format once and takes arguments strictly in
 * order, rendering each with Arg::plain, or with quote for %q on a text.
 */
#include "tunnel/format.h"

#include "tunnel/text.h"

namespace tunnel {

std::string Arg::plain() const {
  switch (kind_) {
    case Kind::Text:
      return std::string(text_);
    case Kind::Signed:
      return std::to_string(i_);
    case Kind::Unsigned:
      return std::to_string(u_);
    case Kind::List: {
      std::string out = "[";
      for (size_t i = 0; i < list_->size(); ++i) {
        if (i) out += ' ';
        out += (*list_)[i];
      }
      return out + "]";
    }
  }
  return {};
}

std::string formatv(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the end has no verb and is copied as it stands, which also keeps the ++i below
    // in bounds.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    if (verb == 'q' && a.kind() == Arg::Kind::Text) {
      out += quote(a.text());
    } else {
      // The verb is not checked against the kind: %q on a number prints it plain.
      out += a.plain();
    }
  }
  return out;
}

}  // namespace tunnel
