// The exception kinds every Zelto library raises. Components raise these inside and their
// boundaries (a pipeline layer, an HTTP handler, the launcher) catch and report them.
// Messages name the key, value or parameter at fault.
#pragma once

#include <stdexcept>
#include <string>

namespace zelto {

// Base of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong type (a number where a text belongs, a non-object document).
class TypeError : public Error {
 public:
  using Error::Error;
};

// A value of the right type but unusable (out of range, not finite, too large).
class ValueError : public Error {
 public:
  using Error::Error;
};

// Text that is not valid JSON; a kind of bad value.
class JsonParseError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A required key is missing; the message is the key name.
class KeyError : public Error {
 public:
  using Error::Error;
};

// A name that is not a member of an enumeration or registry.
class LookupError : public Error {
 public:
  using Error::Error;
};

// A regular expression that does not compile, or whose search failed (match limit).
class RegexError : public Error {
 public:
  using Error::Error;
};

// A file or directory that cannot be opened, read or written.
class FileError : public Error {
 public:
  using Error::Error;
};

}  // namespace zelto
