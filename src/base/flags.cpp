/*
 * Registers typed command-line flags that write through pointers to variables, and parses argument
 * lists with Go's syntax for flags, numbers and durations. Definitions go into formal_, which
 * stores each flag's default as text next to a pointer to its variable. Parse copies the arguments
 * into remaining_ and calls ParseOne until no flag is left at the front. ParseOne hands each value
 * to Set, which converts it by the variable's type and marks the name in actual_. Flags must
 * therefore be defined before Parse runs. Bad input is reported through Write together with the
 * usage text, and then returned or turned into a process exit.
 */
#include "base/flags.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace tavrel::base {
namespace {

// Doubles as the marker by which HelpRequested recognises a request for help, so no other failure
// may use this text.
constexpr std::string_view kHelpText = "flag: help requested";
// The number and bool parsers return these bare texts; ParseOne puts the flag's name and the
// rejected value in front.
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Setting bit 0x20 lowers ASCII letters and leaves digits unchanged, but it alters some other
// characters, so compare the result only with letters.
char Lower(char c) {
  return static_cast<char>(c | 0x20);
}

// Go's rule for digit separators in a base-0 integer literal.
bool UnderscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1" passes while "_1" does not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // An underscore needs a digit or prefix right before it, which rejects "1__0".
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", separates nothing and fails.
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64); the error is "parse error" or "value out of range".
Result<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return Fail(std::string(kParseError));
  // Keeps the text with its prefix, because the underscore check at the end needs to see it.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" falls through to octal and fails
    // there on the 'x'.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // A leading zero means octal: "010" gives 8 and "08" fails. For a plain "0" nothing remains,
      // the loop does not run and the result is 0.
      base = 8, s.remove_prefix(1);
    }
  }
  // The smallest n for which n * base no longer fits in 64 bits; for base 10 that is
  // 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      // Underscores are skipped here, and their placement is judged once after the loop.
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Letters become 10 to 35 whatever the base; the comparison with base below rejects those
      // that are too large.
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(std::string(kParseError));
    }
    if (d >= base) return Fail(std::string(kParseError));
    if (n >= cutoff) return Fail(std::string(kRangeError));
    n *= base;
    const uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap. For 18446744073709551616 the product
    // ends in 610, and adding 6 gives 0, which is less than n.
    if (n1 < n) return Fail(std::string(kRangeError));
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail(std::string(kParseError));
  return n;
}

// strconv.ParseInt(s, 0, 64).
Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(std::string(kParseError));
  bool neg = false;
  if (s[0] == '+') {
    // One sign at most is removed here. A second one reaches ParseUint, which rejects it as a
    // non-digit.
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const auto un = ParseUint(s);
  if (!un) return Fail(un.error());
  // The magnitude of the most negative int64_t. It is allowed with a minus sign, while positive
  // values must stay below it.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return Fail(std::string(kRangeError));
  if (neg && *un > kCutoff) return Fail(std::string(kRangeError));
  // Negating while still unsigned lets 2^63 turn into the most negative value without signed
  // overflow.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

// Accepts exactly these spellings; others, such as "yes" or "tRUE", are a parse error.
Result<bool> ParseBool(std::string_view s) {
  for (const auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (const auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return Fail(std::string(kParseError));
}

// The quoting of Go's time package: bytes outside printable ASCII as \xHH.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    // Going through unsigned char keeps bytes from 0x80 up positive, so the shift below gives a
    // valid index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

// Nanoseconds in one unit, or 0 for an unknown unit, which the caller must test before dividing by
// it. Microseconds have one ASCII and two non-ASCII spellings.
uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The word shown after a flag's name in the help text. Types not listed, bool among them, give an
// empty word, so a switch shows none.
template <typename T>
std::string_view TypeWord() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, int64_t>) return "int";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint";
  if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return "duration";
  return "";
}

}  // namespace

// Sums number-and-unit pairs as an unsigned magnitude and applies the sign at the end. "1h30m"
// gives 3600000000000 + 1800000000000 ns. Error texts quote the whole input, sign included.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view orig) {
  const auto invalid = [&] { return Fail("time: invalid duration " + TimeQuote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // One more than the largest positive count, so that the most negative duration can still be
  // parsed.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying, so that v * 10 cannot wrap.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    // Ten to the number of fraction digits kept in f: ".25" gives f = 25 and scale = 100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits beyond what f can hold are consumed but ignored; they are lost precision, not an
        // error.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    // The unit runs up to the next digit or point, so it is empty only at the end of the text or
    // before a second point.
    if (k == 0) return Fail("time: missing unit in duration " + TimeQuote(orig));
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig));
    }
    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is 3600000000000 and this adds 5 * (3600000000000 / 10) = 1800000000000. The
      // cast drops any part below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // A magnitude of exactly 2^63 fits only with a minus sign, which has already returned above.
  if (d > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Reads the variable itself, so it gives the current value, whereas def_value keeps the default
// from the definition.
std::string FlagSet::Flag::Value() const {
  return std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          return *p ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return *p;
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return FormatDuration(*p);
        } else {
          return std::to_string(*p);
        }
      },
      target);
}

FlagSet::FlagSet(std::string name, ErrorHandling on_error)
    : name_(std::move(name)), on_error_(on_error) {}

// Stores p without taking ownership: the variable must live as long as the set can write to it or
// read it.
template <typename T>
void FlagSet::Define(T* p, std::string_view name, std::string def_value, std::string_view usage) {
  // A second definition of a name is a programming error, so it aborts whatever on_error_ says.
  if (formal_.find(name) != formal_.end()) {
    const std::string msg =
        (name_.empty() ? std::string() : name_ + " ") + "flag redefined: " + std::string(name);
    Write(msg + "\n");
    std::abort();
  }
  formal_.emplace(std::string(name),
                  Flag{std::string(name), std::string(usage), std::move(def_value), p});
}

// The default is written to the variable at once, so it is valid even if Parse never runs. The
// other Var methods do the same.
void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage) {
  *p = value;
  Define(p, name, value ? "true" : "false", usage);
}
void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage) {
  *p = value;
  Define(p, name, std::string(value), usage);
}
void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage) {
  *p = value;
  Define(p, name, std::to_string(value), usage);
}
void FlagSet::UintVar(uint64_t* p, std::string_view name, uint64_t value, std::string_view usage) {
  *p = value;
  Define(p, name, std::to_string(value), usage);
}
void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage) {
  *p = value;
  Define(p, name, FormatDuration(value), usage);
}
// The set owns the variable here. Its address goes into the flag and to the caller, so the
// container must not move elements as it grows. The same holds for the four methods that follow.
bool* FlagSet::BoolFlag(std::string_view name, bool value, std::string_view usage) {
  BoolVar(&bools_.emplace_back(), name, value, usage);
  return &bools_.back();
}
std::string* FlagSet::StringFlag(std::string_view name, std::string_view value,
                                 std::string_view usage) {
  StringVar(&strings_.emplace_back(), name, value, usage);
  return &strings_.back();
}
int64_t* FlagSet::IntFlag(std::string_view name, int64_t value, std::string_view usage) {
  IntVar(&ints_.emplace_back(), name, value, usage);
  return &ints_.back();
}
uint64_t* FlagSet::UintFlag(std::string_view name, uint64_t value, std::string_view usage) {
  UintVar(&uints_.emplace_back(), name, value, usage);
  return &uints_.back();
}
std::chrono::nanoseconds* FlagSet::DurationFlag(std::string_view name,
                                                std::chrono::nanoseconds value,
                                                std::string_view usage) {
  DurationVar(&durations_.emplace_back(), name, value, usage);
  return &durations_.back();
}

// Compares the whole text, so an error wrapped with more context no longer counts as a help
// request.
bool FlagSet::HelpRequested(const Error& e) {
  return e.Text() == kHelpText;
}

// True after any successful Set, even one that gave the default value again.
bool FlagSet::IsSet(std::string_view name) const {
  return actual_.find(name) != actual_.end();
}

const FlagSet::Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

// Converts first and assigns only on success, so a rejected value leaves the variable as it was.
// Nothing is printed here; ParseOne does the reporting.
Status FlagSet::Set(std::string_view name, std::string_view value) {
  const auto it = formal_.find(name);
  if (it == formal_.end()) return Fail("no such flag -" + std::string(name));
  Status st = std::visit(
      [&](auto* p) -> Status {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, bool>) {
          auto v = ParseBool(value);
          if (!v) return Fail(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          *p = value;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          auto v = ParseInt(value);
          if (!v) return Fail(v.error());
          *p = *v;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          auto v = ParseUint(value);
          if (!v) return Fail(v.error());
          *p = *v;
        } else {
          auto v = ParseGoDuration(value);
          if (!v) return Fail(v.error());
          *p = *v;
        }
        return {};
      },
      it->second.target);
  // Marked only on success, so that IsSet ignores rejected values.
  if (st) actual_[it->first] = true;
  return st;
}

void FlagSet::SetOutput(std::function<void(std::string_view)> out) {
  out_ = std::move(out);
}

void FlagSet::Write(std::string_view s) {
  if (out_) {
    out_(s);
    return;
  }
  // The view need not end in a null byte, so the length is passed explicitly.
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

void FlagSet::SetUsage(std::function<void()> usage) {
  usage_ = std::move(usage);
}

// A custom usage function replaces both the heading and the list of defaults.
void FlagSet::Usage() {
  if (usage_) {
    usage_();
    return;
  }
  Write(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

void FlagSet::PrintDefaults() {
  Write(DefaultsText());
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& entry : formal_) {
    const std::string& name = entry.first;
    const Flag& f = entry.second;
    std::string b = "  -" + name;
    // A back-quoted word in the help text names the value; otherwise the type does.
    std::string usage = f.usage;
    std::string word;
    // Both back quotes must be present. "write to `file`" gives the word "file" and the text
    // "write to file"; with only one, the text stays as it is.
    if (const auto open = usage.find('`'); open != std::string::npos) {
      if (const auto close = usage.find('`', open + 1); close != std::string::npos) {
        word = usage.substr(open + 1, close - open - 1);
        usage.replace(open, close - open + 1, word);
      }
    }
    if (word.empty()) {
      word = std::visit(
          [](auto* p) { return std::string(TypeWord<std::remove_pointer_t<decltype(p)>>()); },
          f.target);
    }
    if (!word.empty()) b += " " + word;
    // Only a one-letter flag without a value word, such as "  -v", is short enough to keep its
    // help on the same line.
    if (b.size() <= 4) {
      b += '\t';
    } else {
      b += "\n    \t";
    }
    for (const char c : usage) {
      b += c;
      // Continuation lines of a help text are indented to line up under the first.
      if (c == '\n') b += "    \t";
    }
    // Zero defaults are left out of the help. The comparison is on text, so it relies on the Var
    // methods' formatting, such as "0s" for a zero duration.
    const bool zero = std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, bool>) return f.def_value == "false";
          if constexpr (std::is_same_v<T, std::string>) return f.def_value.empty();
          if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return f.def_value == "0s";
          return f.def_value == "0";
        },
        f.target);
    if (!zero) {
      b += std::holds_alternative<std::string*>(f.target) ? " (default " + Quote(f.def_value) + ")"
                                                          : " (default " + f.def_value + ")";
    }
    out += b + "\n";
  }
  return out;
}

// Prints the message and the usage, then returns the same message as an error, so callers must not
// print it again.
Error FlagSet::Failf(std::string msg) {
  Write(msg + "\n");
  Usage();
  return Error(std::move(msg));
}

// Handles one flag at the front of remaining_. True means one was consumed, false that the flags
// have ended, and an error has already been printed, or its usage has in the case of help.
Result<bool> FlagSet::ParseOne() {
  if (remaining_.empty()) return false;
  // A copy, since the front element is erased while its text is still needed.
  const std::string s = remaining_.front();
  // A lone "-" or a word without a dash ends the flags and stays in remaining_ as an argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      remaining_.erase(remaining_.begin());
      bare_switch_.clear();
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(Failf("bad flag syntax: " + s));
  }
  remaining_.erase(remaining_.begin());
  // Only a switch directly before the leftover arguments matters for Parse's hint, so each new
  // flag clears it.
  bare_switch_.clear();
  bool has_value = false;
  std::string value;
  // Splits at the first '=' only: "-name=a=b" gives the value "a=b".
  if (const auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Reached only when the program has not defined a flag of this name itself.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(std::string(kHelpText));
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  // A switch never takes the next argument as its value: "-v false" sets v to true and leaves
  // "false" behind.
  if (it->second.IsBool()) {
    if (has_value) {
      if (auto st = Set(name, value); !st) {
        return Fail(Failf("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                          st.error().Text()));
      }
    } else if (auto st = Set(name, "true"); !st) {
      return Fail(Failf("invalid boolean flag " + name + ": " + st.error().Text()));
    } else {
      bare_switch_ = name;
    }
    return true;
  }
  // The next argument is taken even if it starts with a dash, so "-n -5" gives n the value -5.
  if (!has_value && !remaining_.empty()) {
    has_value = true;
    value = remaining_.front();
    remaining_.erase(remaining_.begin());
  }
  if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
  if (auto st = Set(name, value); !st) {
    return Fail(
        Failf("invalid value " + Quote(value) + " for flag -" + name + ": " + st.error().Text()));
  }
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& arguments) {
  parsed_ = true;
  remaining_ = arguments;
  bare_switch_.clear();
  Status st;
  for (;;) {
    auto more = ParseOne();
    if (!more) {
      st = Fail(more.error());
      break;
    }
    if (!*more) break;
  }
  // Filled on failure too, with whatever had not been consumed when parsing stopped.
  args_ = remaining_;
  // Checked only after the flags parsed well, so an earlier error is not hidden by a second one.
  if (st && !args_allowed_ && !args_.empty()) {
    std::string msg = "unexpected argument " + Quote(args_.front());
    // "-promisc false" is the usual way here: say how the switch takes its value.
    if (!bare_switch_.empty() && ParseBool(args_.front())) {
      msg += ", a switch takes a value only as -" + bare_switch_ + "=" + args_.front();
    }
    st = Fail(Failf(std::move(msg)));
  }
  // Under any other error handling a failure does not return: the process exits with 0 for a help
  // request and 2 for the rest.
  if (st || on_error_ == ErrorHandling::kContinue) return st;
  // Flags are parsed at start-up, before the program starts any thread.
  std::exit(HelpRequested(st.error()) ? 0 : 2);  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace tavrel::base
