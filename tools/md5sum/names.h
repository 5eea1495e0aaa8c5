// How file names appear in what md5sum writes: escaped in digest and check
// lines, quoted for a shell in messages.
#pragma once

#include <string>

namespace md5sum {

// Whether a digest line must escape `name` (and start with a backslash):
// it holds a backslash, newline or carriage return.
bool needs_escape(const std::string& name);

// `name` with backslash, newline and carriage return written as \\, \n, \r.
std::string escape(const std::string& name);

// The inverse of escape(). False for any other escape, a lone backslash at
// the end, or a NUL byte, none of which escape() writes.
bool unescape(const std::string& text, std::string& name);

// `name` as a message shows it: bare when a shell would read it as it is,
// otherwise in single quotes (double quotes when it holds a single quote and
// nothing that double quotes would change), with unprintable bytes in $'...'
// escapes. Printable multibyte characters of the current locale stay as
// they are.
std::string quote(const std::string& name);

} // namespace md5sum
