#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tunnel {

// Trims Unicode white space from both ends (the set that counts as blank in
// configuration files and JSON server values).
std::string_view trimSpace(std::string_view s);

// Lower-cases every code point by its simple Unicode mapping; bytes that are
// not valid UTF-8 are kept as they are.
std::string toLower(std::string_view s);

// Compares two texts without regard to case (simple Unicode case folding),
// as JSON keys are matched to field names.
bool equalFold(std::string_view a, std::string_view b);

// The %q form: the text in double quotes, with quotes, backslashes,
// unprintable characters and bytes that are not UTF-8 escaped by backslashes.
std::string quote(std::string_view s);

// Escapes control characters (and other line breaks, and bytes that are not
// UTF-8) so that the text stays on one log line whatever it holds.
std::string escapeControls(std::string_view s);

}  // namespace tunnel
