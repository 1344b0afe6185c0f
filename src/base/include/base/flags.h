// FlagSet: command-line flags with the behaviour and messages of Go's flag package.
//
// A flag is written "-name", "--name", "-name=value" or "-name value"; a switch (bool) takes a
// value only when joined by "=". Parsing stops at the first argument that is not a flag
// ("-" alone included) or after "--"; the rest is available from args(), unless the set takes
// no positional arguments (SetArgsAllowed(false)): then the first one left is an error. Integers
// take Go's base prefixes (0x, 0o, 0b, a leading 0 for octal) and digit-separating underscores;
// unsigned flags refuse a sign. Durations are Go durations ("90m", "1h30m", "1.5s", "0").
// "-h" and "-help", when not defined, print the usage and report help.
//
// Error lines, written before the usage text: "flag provided but not defined: -x",
// "bad flag syntax: ---x", "flag needs an argument: -x", "invalid boolean value \"v\" for -x:
// parse error", "invalid boolean flag x: ...", "invalid value \"v\" for flag -x: parse error"
// (or "value out of range"; the duration parser's own message for durations), "unexpected
// argument \"v\"" (with ", a switch takes a value only as -x=v" when v is a boolean right
// after the switch -x).
// The usage text is "Usage of <name>:" and then every flag in name order, as Go prints it.
//
// With ErrorHandling::kExit, parse() ends the process: status 0 after help, 2 after an error.
// A FlagSet is configured and parsed on one thread; the values it fills are plain variables.
// Users: cmd/tavrel and cmd/tavrel-replay.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tavrel::base {

class FlagSet {
 public:
  enum class ErrorHandling { kContinue, kExit };

  struct Flag {
    std::string name;
    std::string usage;
    std::string def_value;  // the default as text, as the usage shows it
    std::variant<bool*, std::string*, int64_t*, uint64_t*, std::chrono::nanoseconds*> target;

    bool IsBool() const { return std::holds_alternative<bool*>(target); }
    // The current value as text.
    std::string Value() const;
  };

  FlagSet(std::string name, ErrorHandling on_error);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions: the *Var forms fill the caller's variable, the others a variable owned by
  // the set (the pointer stays valid for the set's lifetime). The variable takes the default
  // at once. Defining a name twice is a programming error and aborts.
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage);
  void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage);
  void UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage);
  bool* BoolFlag(std::string_view name, bool value, std::string_view usage);
  std::string* StringFlag(std::string_view name, std::string_view value, std::string_view usage);
  int64_t* IntFlag(std::string_view name, int64_t value, std::string_view usage);
  uint64_t* UintFlag(std::string_view name, uint64_t value, std::string_view usage);
  std::chrono::nanoseconds* DurationFlag(std::string_view name, std::chrono::nanoseconds value,
                                         std::string_view usage);

  // Parses arguments without the program name. On an error writes the error line and the
  // usage to the output. Returns the error (HelpRequested() tells help apart), or exits with
  // kExit.
  Status Parse(const std::vector<std::string>& arguments);
  // True for the error parse() returns after -h or -help.
  static bool HelpRequested(const Error& e);

  // Whether arguments may be left after the flags; true by default.
  void SetArgsAllowed(bool allowed) { args_allowed_ = allowed; }
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  // Whether a flag was given on the command line (or through set()).
  bool IsSet(std::string_view name) const;

  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if it had been given; the error is the value's own ("parse error", ...).
  Status Set(std::string_view name, std::string_view value);

  // Where messages and the usage go; standard error by default.
  void SetOutput(std::function<void(std::string_view)> out);
  const std::string& Name() const { return name_; }

  // "Usage of <name>:\n" and the defaults, unless replaced through SetUsage.
  void Usage();
  void SetUsage(std::function<void()> usage);
  // One entry per flag in name order.
  void PrintDefaults();
  std::string DefaultsText() const;

 private:
  template <typename T>
  void Define(T* p, std::string_view name, std::string def_value, std::string_view usage);
  // One flag off the front of remaining_; false when the flags are over.
  Result<bool> ParseOne();
  Error Failf(std::string msg);
  void Write(std::string_view s);

  std::string name_;
  ErrorHandling on_error_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> remaining_;
  std::vector<std::string> args_;
  bool args_allowed_ = true;
  // The switch just parsed when it was written without a value; empty otherwise.
  std::string bare_switch_;
  bool parsed_ = false;
  std::function<void(std::string_view)> out_;
  std::function<void()> usage_;
  // Storage of the flags defined without a caller's variable.
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
  std::deque<int64_t> ints_;
  std::deque<uint64_t> uints_;
  std::deque<std::chrono::nanoseconds> durations_;
};

// Go's time.ParseDuration: "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+" with the units ns, us (µs, μs),
// ms, s, m, h; a bare "0" needs no unit. Errors read "time: invalid duration \"x\"",
// "time: missing unit in duration \"1\"", "time: unknown unit \"x\" in duration \"1x\"".
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view orig);

}  // namespace tavrel::base
