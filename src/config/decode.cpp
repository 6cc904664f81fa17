// Strict decoding of the configuration file into ServiceConfig.
//
// yaml-cpp builds the node tree; this layer walks it along the records' schema and collects
// every problem (unknown key, repeated key, value of the wrong type) with its line number.
// Aliases are shared subtrees in that tree, so the walk keeps a budget of visited nodes that
// grows with the input size: an alias bomb ends in an error instead of exponential work.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/duration.h"
#include "support/bytes.h"
#include "support/utf8.h"

namespace config {

namespace {

// Caps the stored messages, not the count: with 130 problems, 100 are listed and the text ends
// with "... and 30 more".
constexpr std::size_t kMaxReportedProblems = 100;
// A length in bytes. It keeps a huge scalar from filling the error text, since each listed problem
// may quote one.
constexpr std::size_t kMaxQuotedScalar = 64;

int LineAt(std::string_view s, std::size_t offset) {
  int line = 1;
  for (std::size_t i = 0; i < offset && i < s.size(); ++i) line += s[i] == '\n' ? 1 : 0;
  return line;
}

// ---- Scalar resolution -------------------------------------------------------------------

enum class Kind { Null, Str, Int, Float, Bool, Seq, Map };

// The defaults describe text, so a scalar that matches no other form needs no further work.
// integer has a meaning only with inRange, and real only for Float.
struct Scalar {
  Kind kind = Kind::Str;
  bool inRange = false;  // Int: fits int64
  int64_t integer = 0;
  double real = 0;
};

// Only these six spellings are booleans; yes, no, on and off stay text.
bool IsBool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// Integers: optional sign, then decimal digits, 0x hex digits or 0o octal digits.
bool ResolveInt(std::string_view s, Scalar& out) {
  // The digits are gathered as an unsigned magnitude and the sign is applied at the end, because
  // -2^63 has no positive counterpart in int64. A false return leaves out untouched. A number too
  // large for int64 still returns true with inRange false, so that it is reported as an integer
  // that does not fit and not taken for a float or text.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // Requires something after the prefix: a bare 0x stays in base 10 and fails at the x. A leading
  // zero alone does not select octal, so 010 is ten.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  // The largest magnitude accepted, 2^63, is needed for the lowest int64 alone; the positive side
  // is cut one lower after the loop.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : s) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Catches 8 and 9 after 0o. Such a value has no float form either, so 0o8 ends up as text.
    if (digit >= base) return false;
    // Asks before multiplying whether the result would exceed 2^63. With magnitude
    // 922337203685477580 in base 10, digit 8 passes, since (2^63 - 8) / 10 is the same number,
    // while digit 9 gives a bound one lower and overflows. The loop still runs on after an
    // overflow, because a later bad character means that this is no integer at all.
    if (magnitude > (kLimit - digit) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + digit;
  }
  out.kind = Kind::Int;
  out.inRange = !overflow && (negative || magnitude < kLimit);
  if (out.inRange) {
    // Negating in unsigned arithmetic avoids signed overflow: for 2^63, zero minus the magnitude
    // wraps to 2^63 again, which converts to the lowest int64.
    out.integer =
        negative ? static_cast<int64_t>(uint64_t{0} - magnitude) : static_cast<int64_t>(magnitude);
  }
  return true;
}

// Floats: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and the .inf/.nan forms.
bool ResolveFloat(std::string_view s, Scalar& out) {
  // body loses the sign because from_chars accepts no plus; the sign is put back on the final
  // value. s keeps it for the NaN test.
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out.kind = Kind::Float;
    out.real = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Compares the text with its sign, so -.nan is not a number and stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out.kind = Kind::Float;
    out.real = std::nan("");
    return true;
  }
  // Length of the run of digits starting at i, 0 when there is none or i is at the end.
  const auto digits = [&body](std::size_t i) {
    std::size_t n = 0;
    while (i + n < body.size() && body[i + n] >= '0' && body[i + n] <= '9') ++n;
    return n;
  };
  std::size_t i = digits(0);
  const std::size_t whole = i;
  std::size_t fraction = 0;
  if (i < body.size() && body[i] == '.') {
    fraction = digits(i + 1);
    i += 1 + fraction;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" are floats, "." is
  // text.
  if (whole == 0 && fraction == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const std::size_t exponent = digits(j);
    // An exponent mark needs digits after it, so 1e and 1e+ are text.
    if (exponent == 0) return false;
    i = j + exponent;
  }
  if (i != body.size()) return false;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = HUGE_VAL;  // beyond double: certainly beyond every integer field
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return false;
  }
  out.kind = Kind::Float;
  out.real = negative ? -value : value;
  return true;
}

// yaml-cpp gives "!" to scalars that are not plain, such as quoted ones, and "?" to plain ones; an
// explicit !!str arrives in its long form.
bool IsTextTag(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str"; }

// What a node is: quoted (or !!str-tagged) scalars are text; plain ones are resolved.
Scalar Resolve(const YAML::Node& node) {
  Scalar out;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out.kind = Kind::Null;
      return out;
    case YAML::NodeType::Sequence:
      out.kind = Kind::Seq;
      return out;
    case YAML::NodeType::Map:
      out.kind = Kind::Map;
      return out;
    case YAML::NodeType::Scalar:
      break;
  }
  // Must come before any look at the text: a quoted "5" is text, and an integer field refuses it.
  if (IsTextTag(node.Tag())) return out;
  const std::string& text = node.Scalar();
  if (IsBool(text)) {
    out.kind = Kind::Bool;
    return out;
  }
  // Integers go first, because each decimal integer also has the form of a float and would lose
  // exactness beyond 2^53. When both fail, out still says Str.
  if (ResolveInt(text, out) || ResolveFloat(text, out)) return out;
  return out;
}

// The YAML short tags, as they appear in error messages. The return after the switch covers a
// value outside the enumeration.
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "!!null";
    case Kind::Str:
      return "!!str";
    case Kind::Int:
      return "!!int";
    case Kind::Float:
      return "!!float";
    case Kind::Bool:
      return "!!bool";
    case Kind::Seq:
      return "!!seq";
    case Kind::Map:
      return "!!map";
  }
  return "!!str";
}

// ---- The walk ----------------------------------------------------------------------------

class BudgetExceeded {};

// Walks one document and gathers its problems. A method that meets a fault reports it and returns,
// so one run lists the faults of many places; only an exhausted budget stops the walk early. The
// line passed along is that of the value's key, the fallback when the value has no position. Since
// the methods return nothing, callers compare problemTotal before and after a step to learn
// whether it succeeded.
class Decoder {
 public:
  explicit Decoder(std::size_t budget) : visitBudget(budget) {}

  void DecodeServiceConfig(const YAML::Node& node, ServiceConfig& out) {
    Struct(
        node, 0, "config::ServiceConfig",
        {
            {"logging", [&](const YAML::Node& v, int l) { Logging(v, l, out.LoggingConfig); }},
            {"chain_monitoring",
             [&](const YAML::Node& v, int l) { ChainMonitoring(v, l, out.ChainMonitoringConfig); }},
            {"device_status_server",
             [&](const YAML::Node& v, int l) { DeviceStatusServer(v, l, out.DeviceStatusServer); }},
            {"data_store", [&](const YAML::Node& v, int l) { DataStore(v, l, out.DataStore); }},
            {"cip_communicator_config",
             [&](const YAML::Node& v, int l) { CipCommunicator(v, l, out.CipCommunicator); }},
        });
  }

  // In the order found and at most kMaxReportedProblems; problemCount also includes those left
  // out.
  const std::vector<std::string>& problems() const { return reported; }
  std::size_t problemCount() const { return problemTotal; }

 private:
  using FieldDecoder = std::function<void(const YAML::Node&, int line)>;
  // The key is a view and does not own its text; the tables below use string literals, which
  // outlive it.
  struct Field {
    std::string_view key;
    FieldDecoder decode;
  };

  // Counts visits, not distinct nodes: a subtree shared by aliases is charged again each time the
  // walk reaches it, which is what bounds the work.
  void Visit() {
    if (++visits > visitBudget) throw BudgetExceeded();
  }

  // The node's own line (1-based) when yaml-cpp knows it, else the line of its key.
  static int LineOf(const YAML::Node& node, int fallback) {
    const YAML::Mark mark = node.Mark();
    return mark.is_null() || mark.line < 0 ? fallback : mark.line + 1;
  }

  void Problem(int line, const std::string& text) {
    // Raised even when the text is dropped, because the before-and-after comparisons rely on it
    // beyond the hundredth problem too.
    ++problemTotal;
    if (reported.size() < kMaxReportedProblems) {
      reported.push_back(line > 0 ? "line " + std::to_string(line) + ": " + text : text);
    }
  }

  void TypeError(const YAML::Node& node, int line, std::string_view into,
                 std::string_view reason = {}) {
    const Scalar scalar = Resolve(node);
    std::string text = "cannot unmarshal ";
    text += KindName(scalar.kind);
    if (node.IsScalar()) {
      std::string_view value = node.Scalar();
      text += " `";
      if (value.size() > kMaxQuotedScalar) {
        text += value.substr(0, kMaxQuotedScalar);
        text += "...";
      } else {
        text += value;
      }
      text += "`";
    }
    text += " into ";
    text += into;
    if (!reason.empty()) {
      text += " (";
      text += reason;
      text += ")";
    }
    // An empty value has no text of its own to point at; its key has.
    Problem(scalar.kind == Kind::Null ? line : LineOf(node, line), text);
  }

  // A mapping key as text; false (after reporting) when the key is not a scalar.
  bool KeyText(const YAML::Node& key, int line, std::string& out) {
    // A null key counts as the empty name. A record then reports it as an unknown field; a free
    // mapping takes it as an entry with an empty name.
    if (key.IsNull()) {
      out.clear();
      return true;
    }
    if (key.IsScalar()) {
      // A plain << would be a merge key elsewhere; taking it as a name would hide that.
      if (key.Scalar() == "<<" && key.Tag() == "?") {
        // Only the plain form is refused; a quoted "<<" carries another tag and passes as an
        // ordinary name.
        Problem(line, "merge keys (<<) are not supported");
        return false;
      }
      out = key.Scalar();
      return true;
    }
    // Sequences and mappings are valid YAML keys but cannot name a field.
    TypeError(key, line, "string");
    return false;
  }

  // A record: every key must name a field, once.
  void Struct(const YAML::Node& node, int line, std::string_view type,
              std::initializer_list<Field> fields) {
    // A section without content is accepted and leaves the record as the caller prepared it.
    // Checks for required keys therefore have to follow this call, not sit in the field lambdas.
    if (node.IsNull()) return;
    if (!node.IsMap()) return TypeError(node, line, type);
    std::vector<std::pair<std::string, int>> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      Visit();
      const YAML::Node keyNode = it->first;
      const int keyLine = LineOf(keyNode, LineOf(node, line));
      std::string key;
      // An unusable key drops its value unexamined, and the walk goes on with the next entry.
      if (!KeyText(keyNode, keyLine, key)) continue;
      // Comes before the lookup, so the second use of an unknown key is reported as repeated. The
      // first value is the one decoded.
      if (Repeated(seen, key, keyLine)) continue;
      const Field* field = nullptr;
      for (const Field& f : fields) {
        if (f.key == key) field = &f;
      }
      if (field == nullptr) {
        Problem(keyLine, "field " + key + " not found in type " + std::string(type));
        continue;
      }
      // The second charge of the entry, for its value; the one above was for its key.
      Visit();
      field->decode(it->second, keyLine);
    }
  }

  // A mapping from text to values decoded by decodeValue(valueNode, line, key).
  template <typename F>
  void Map(const YAML::Node& node, int line, std::string_view type, F&& decodeValue) {
    // Unlike a record, any key is accepted here and passed on to decodeValue; null means an empty
    // mapping.
    if (node.IsNull()) return;
    if (!node.IsMap()) return TypeError(node, line, type);
    std::vector<std::pair<std::string, int>> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      Visit();
      const YAML::Node keyNode = it->first;
      const int keyLine = LineOf(keyNode, LineOf(node, line));
      std::string key;
      if (!KeyText(keyNode, keyLine, key)) continue;
      if (Repeated(seen, key, keyLine)) continue;
      Visit();
      // seen holds its own copy of the key, so this one can be given away.
      decodeValue(it->second, keyLine, std::move(key));
    }
  }

  bool Repeated(std::vector<std::pair<std::string, int>>& seen, const std::string& key,
                int keyLine) {
    // Looks the key up and records it when new, so it must be called once per entry. A third
    // occurrence also names the line of the first.
    for (const auto& [k, l] : seen) {
      if (k == key) {
        Problem(keyLine,
                "mapping key \"" + key + "\" already defined at line " + std::to_string(l));
        return true;
      }
    }
    seen.emplace_back(key, keyLine);
    return false;
  }

  void Text(const YAML::Node& node, int line, std::string& out) {
    // Null leaves the field as it was, and no problem is counted. Callers that require a value
    // must therefore test for an empty string as well.
    if (node.IsNull()) return;
    if (!node.IsScalar()) return TypeError(node, line, "string");
    // Takes the scalar as written, without resolving it: 1.20 stays "1.20" and true becomes
    // "true".
    out = node.Scalar();
  }

  // An optional field: null leaves it empty; otherwise read decodes the value, and the field
  // takes it only when that gave no problem.
  template <typename T>
  void Optional(const YAML::Node& node, int line, std::optional<T>& out,
                void (Decoder::*read)(const YAML::Node&, int, T&)) {
    // Null is the same as leaving the key out, so an optional field can tell "not given" from 0 or
    // an empty text.
    if (node.IsNull()) {
      out.reset();
      return;
    }
    T value{};
    // read returns nothing; an unchanged count is the sign that value is good.
    const std::size_t before = problemTotal;
    (this->*read)(node, line, value);
    if (problemTotal == before) out = std::move(value);
  }

  // Whole numbers of a plain scalar: integers, and floats with the fraction cut off.
  std::optional<int64_t> Whole(const Scalar& scalar) {
    if (scalar.kind == Kind::Int) {
      // An integer outside int64 gives nothing here, and the caller reports it with its own type
      // name.
      if (scalar.inRange) return scalar.integer;
      return std::nullopt;
    }
    if (scalar.kind == Kind::Float) {
      // [-2^63, 2^63): both bounds are exact doubles; NaN fails both comparisons.
      if (scalar.real >= -9223372036854775808.0 && scalar.real < 9223372036854775808.0) {
        // The conversion cuts towards zero, 2.9 to 2 and -2.9 to -2. Without the range test above
        // it would be undefined for values that do not fit.
        return static_cast<int64_t>(scalar.real);
      }
    }
    return std::nullopt;
  }

  void Integer(const YAML::Node& node, int line, int64_t& out) {
    // Null keeps the default, so an empty interval_in_sec stays 0.
    if (node.IsNull()) return;
    const Scalar scalar = Resolve(node);
    // Floats count too: 1e3 is read as 1000. Text and booleans give no value and end in the type
    // error.
    const std::optional<int64_t> value = Whole(scalar);
    if (!value) return TypeError(node, line, "int64");
    out = *value;
  }

  // A number counts nanoseconds; a text is a duration such as 30s or 1m30s.
  void Duration(const YAML::Node& node, int line, std::chrono::nanoseconds& out) {
    if (node.IsNull()) return;
    const Scalar scalar = Resolve(node);
    // A bare 30 is therefore 30 nanoseconds; thirty seconds have to be written with a unit, as
    // 30s.
    if (scalar.kind == Kind::Int || scalar.kind == Kind::Float) {
      const std::optional<int64_t> value = Whole(scalar);
      if (!value) return TypeError(node, line, "duration");
      out = std::chrono::nanoseconds{*value};
      return;
    }
    // Plain 30s and quoted "30s" both arrive here as text; booleans, sequences and mappings are
    // turned away.
    if (scalar.kind != Kind::Str) return TypeError(node, line, "duration");
    const support::Result<std::chrono::nanoseconds> value = ParseDuration(node.Scalar());
    // The parser's own reason is added in parentheses after the type error.
    if (!value.ok()) return TypeError(node, line, "duration", value.error().message());
    out = value.value();
  }

  // ---- Sections --------------------------------------------------------------------------

  void Logging(const YAML::Node& node, int line, logging::Config& out) {
    Struct(node, line, "logging::Config",
           {
               {"default_level", [&](const YAML::Node& v, int l) { Text(v, l, out.DefaultLevel); }},
               {"stdout_level", [&](const YAML::Node& v, int l) { Text(v, l, out.StdoutLevel); }},
               {"log_files", [&](const YAML::Node& v, int l) { LogFiles(v, l, out.LogFiles); }},
           });
  }

  void LogFiles(const YAML::Node& node, int line, std::vector<logging::LogFile>& out) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) return TypeError(node, line, "list of logging::LogFile");
    for (auto it = node.begin(); it != node.end(); ++it) {
      Visit();
      // The reference is used only within this round, as the next emplace_back may move the
      // elements. An entry that is null still adds a log file with default values.
      logging::LogFile& file = out.emplace_back();
      Struct(*it, LineOf(node, line), "logging::LogFile",
             {
                 {"filename", [&](const YAML::Node& v, int l) { Text(v, l, file.Filename); }},
                 {"level_filter", [&](const YAML::Node& v,
                                      int l) { Optional(v, l, file.LevelFilter, &Decoder::Text); }},
                 {"size_limit_in_mb",
                  [&](const YAML::Node& v, int l) {
                    // The pointer to Integer fixes the value type to int64, and a missing limit
                    // stays distinct from a limit of 0.
                    Optional(v, l, file.SizeLimit, &Decoder::Integer);
                  }},
             });
    }
  }

  void ChainMonitoring(const YAML::Node& node, int line,
                       chainmonitoring::ChainMonitoringConfig& out) {
    Struct(
        node, line, "chainmonitoring::ChainMonitoringConfig",
        {
            {"spool_directory",
             [&](const YAML::Node& v, int l) { Text(v, l, out.SpoolDirectory); }},
            {"interval_in_sec", [&](const YAML::Node& v, int l) { Integer(v, l, out.Interval); }},
        });
  }

  void DeviceStatusServer(const YAML::Node& node, int line, DeviceStatusServerConfig& out) {
    const std::string path = "device_status_server";
    // Line numbers gathered during the walk. Keys may come in any order, so rules that join tls,
    // access and views can be tested only after Struct has returned.
    AccessLines access;
    ViewsLines views;
    Struct(node, line, "config::DeviceStatusServerConfig",
           {
               {"port", [&](const YAML::Node& v, int l) { Integer(v, l, out.Port); }},
               {"address", [&](const YAML::Node& v, int l) { Text(v, l, out.Address); }},
               {"tls",
                [&](const YAML::Node& v, int l) { Tls(v, l, path + ".tls", out.Tls.emplace()); }},
               {"access",
                [&](const YAML::Node& v, int l) {
                  Access(v, l, path + ".access", out.Access.emplace(), access);
                }},
               {"views", [&](const YAML::Node& v,
                             int l) { Views(v, l, path + ".views", out.Views.emplace(), views); }},
           });

    // Which listener serves reads decides which roles each access section must give.
    CheckListener(path, out.Tls, out.Access, access,
                  out.Views ? Serves::Publish : Serves::PublishAndRead);
    // Without a views section the main listener serves both roles, and the call above has checked
    // everything.
    if (!out.Views) return;
    // The views listener is judged by its own tls and access alone; nothing is taken over from the
    // main listener.
    CheckListener(path + ".views", out.Views->Tls, out.Views->Access, views.access, Serves::Read);
    // A port that is missing or out of range has already been reported and is not compared.
    if (views.portValid) {
      int64_t mainPort = out.Port;
      // The default is filled in only later, by validateConfig, so it has to be looked up here.
      // With no main port given, a views port of 5015 is caught as a clash.
      if (mainPort == 0) {
        const support::Result<int64_t> port = getDefaultIntValue("Port", out);
        if (port.ok()) mainPort = port.value();
      }
      // Addresses play no part: the same port is refused even when the two listeners name
      // different ones.
      if (out.Views->Port == mainPort) {
        Problem(views.port, path + ".views: port " + std::to_string(mainPort) +
                                " is also the main listener's port");
      }
    }
  }

  // ---- Listener security -------------------------------------------------------------------
  //
  // A security key that is present opens its section even with an empty value: `tls:` or
  // `access:` left without entries is reported as incomplete instead of falling back to plain
  // HTTP or open routes.

  // Where the keys of one access section were, for the checks that need the whole listener.
  struct AccessLines {
    // Lines count from 1, so 0 in these fields means that the key was not seen.
    int access = 0;  // the access key itself
    int publish = 0;
    int read = 0;
    int publishNames = 0;  // the client_names key of each role
    int readNames = 0;
  };

  struct ViewsLines {
    int port = 0;
    // True only for a port that was read and lies within 1-65535.
    bool portValid = false;
    AccessLines access;
  };

  // The main listener publishes, and also reads unless a views listener takes the reads over.
  enum class Serves { PublishAndRead, Publish, Read };

  void Tls(const YAML::Node& node, int line, const std::string& path, TlsConfig& out) {
    // These flags tell an absent key from an empty one. An empty file name is reported at its own
    // line and an absent key at the section's line, so neither is reported twice.
    bool certificateGiven = false;
    bool keyGiven = false;
    // Kept because client_ca_file may follow crl_file; the pair is judged after the walk.
    int crlLine = 0;
    // A required file name: an empty one is reported where it is written.
    const auto required = [&](const YAML::Node& v, int l, std::string_view key, std::string& field,
                              bool& given) {
      given = true;
      const std::size_t before = problemTotal;
      Text(v, l, field);
      // A value of the wrong type leaves the field empty too; the unchanged count keeps it from
      // being reported a second time.
      if (problemTotal == before && field.empty()) {
        Problem(l, path + ": " + std::string(key) + " is required");
      }
    };
    Struct(
        node, line, "config::TlsConfig",
        {
            {"certificate_file",
             [&](const YAML::Node& v, int l) {
               required(v, l, "certificate_file", out.CertificateFile, certificateGiven);
             }},
            {"key_file", [&](const YAML::Node& v,
                             int l) { required(v, l, "key_file", out.KeyFile, keyGiven); }},
            {"key_password_file",
             [&](const YAML::Node& v, int l) { Text(v, l, out.KeyPasswordFile); }},
            {"min_version",
             [&](const YAML::Node& v, int l) { MinVersion(v, l, path, out.MinVersion); }},
            {"client_ca_file", [&](const YAML::Node& v, int l) { Text(v, l, out.ClientCaFile); }},
            {"crl_file",
             [&](const YAML::Node& v, int l) {
               crlLine = l;
               Text(v, l, out.CrlFile);
             }},
            {"handshake_timeout",
             [&](const YAML::Node& v, int l) {
               const std::size_t before = problemTotal;
               Duration(v, l, out.HandshakeTimeout);
               // Null keeps the default timeout and is not judged; a written 0 is refused.
               if (!v.IsNull() && problemTotal == before &&
                   out.HandshakeTimeout <= std::chrono::nanoseconds::zero()) {
                 Problem(l, path + ": handshake_timeout must be greater than 0");
               }
             }},
        });
    // An empty tls: section ends up here with both flags false and gives two problems at the line
    // of its key.
    if (!certificateGiven) Problem(line, path + ": certificate_file is required");
    if (!keyGiven) Problem(line, path + ": key_file is required");
    if (!out.CrlFile.empty() && out.ClientCaFile.empty()) {
      Problem(crlLine, path + ": crl_file needs client_ca_file");
    }
  }

  // The lowest TLS version: the text as written, so that 1.2 and "1.2" are the same and 1.20
  // and 1.0 are not.
  void MinVersion(const YAML::Node& node, int line, const std::string& path, std::string& out) {
    // Null leaves the record's default version in place.
    if (node.IsNull()) return;
    if (node.IsScalar() && (node.Scalar() == "1.2" || node.Scalar() == "1.3")) {
      out = node.Scalar();
      return;
    }
    Problem(LineOf(node, line), path + ": min_version must be \"1.2\" or \"1.3\"");
  }

  void Access(const YAML::Node& node, int line, const std::string& path, AccessConfig& out,
              AccessLines& lines) {
    lines.access = line;
    Struct(node, line, "config::AccessConfig",
           {
               {"publish",
                [&](const YAML::Node& v, int l) {
                  // Noted before the role is decoded, so a malformed role counts as present and is
                  // not also reported as missing.
                  lines.publish = l;
                  Role(v, l, path + ".publish", out.Publish.emplace(), lines.publishNames);
                }},
               {"read",
                [&](const YAML::Node& v, int l) {
                  lines.read = l;
                  Role(v, l, path + ".read", out.Read.emplace(), lines.readNames);
                }},
           });
  }

  // A role: the scalar `open`, or a mapping of grants.
  void Role(const YAML::Node& node, int line, const std::string& path, RoleGrants& out,
            int& namesLine) {
    // The quoted form is accepted as well, since only the text is compared.
    if (node.IsScalar() && node.Scalar() == "open") {
      out.Open = true;
      return;
    }
    // Null is an error here, unlike for a section: a role key without a value must not pass for a
    // grant.
    if (!node.IsMap()) return TypeError(node, line, "role", "open, or client_names / token_files");
    const std::size_t before = problemTotal;
    Struct(node, line, "config::RoleGrants",
           {
               {"client_names",
                [&](const YAML::Node& v, int l) {
                  // Remembered for CheckListener, which can tell only later whether names are
                  // usable on this listener.
                  namesLine = l;
                  Texts(v, l, out.ClientNames, [&](const std::string& name, int nameLine) {
                    const std::string_view fault = ClientNameFault(name);
                    if (fault.empty()) return;
                    Problem(nameLine, path + ": client name " + Quoted(name) + std::string(fault));
                  });
                }},
               {"token_files",
                [&](const YAML::Node& v, int l) {
                  Texts(v, l, out.TokenFiles, [&](const std::string& file, int fileLine) {
                    if (file.empty()) Problem(fileLine, path + ": token_files holds an empty name");
                  });
                }},
           });
    // Reached for an empty mapping or for empty lists. When an entry was already faulty, this
    // second message is withheld.
    if (problemTotal == before && out.ClientNames.empty() && out.TokenFiles.empty()) {
      Problem(line, path + ": grants nobody (give client_names or token_files, or write open)");
    }
  }

  // Why a client name can never match a verified certificate's name; empty when it can.
  static std::string_view ClientNameFault(std::string_view name) {
    if (name.empty()) return " is empty";
    std::string_view rest = name;
    // The leading "*." is removed once and the rest may hold no further star: "*.a.b" passes and
    // "a*.b" fails. A bare "*" fails because it lacks the point, "*." because nothing is left, and
    // "*..b" because the rest begins with a point.
    if (rest.starts_with("*.")) rest.remove_prefix(2);
    if (rest.find('*') != std::string_view::npos || rest.empty() || rest.front() == '.') {
      return " may hold * only as a leading \"*.\" and one more label";
    }
    return {};
  }

  static std::string Quoted(std::string_view text) {
    std::string out = "\"";
    // The same limit as in type errors, 64 bytes followed by "...". Characters inside the text are
    // not escaped.
    if (text.size() > kMaxQuotedScalar) {
      out += text.substr(0, kMaxQuotedScalar);
      out += "...";
    } else {
      out += text;
    }
    return out + "\"";
  }

  // A list of strings; check(value, line) sees each entry that was read without a problem.
  template <typename F>
  void Texts(const YAML::Node& node, int line, std::vector<std::string>& out, F&& check) {
    if (node.IsNull()) return;
    if (!node.IsSequence()) return TypeError(node, line, "list of string");
    for (auto it = node.begin(); it != node.end(); ++it) {
      Visit();
      // Taken for each entry, so one bad entry does not keep check from seeing the others.
      const std::size_t before = problemTotal;
      const int entryLine = LineOf(*it, LineOf(node, line));
      // Added before it is read, so entries keep their positions. A null entry stays an empty
      // string and still goes to check, which is how the roles notice it.
      std::string& entry = out.emplace_back();
      Text(*it, entryLine, entry);
      if (problemTotal == before) check(entry, entryLine);
    }
  }

  void Views(const YAML::Node& node, int line, const std::string& path, ViewsConfig& out,
             ViewsLines& lines) {
    Struct(node, line, "config::ViewsConfig",
           {
               {"port",
                [&](const YAML::Node& v, int l) {
                  if (v.IsNull()) return;  // reported below as missing
                  // Set before the value is read, so a bad port is not reported as missing as
                  // well.
                  lines.port = l;
                  const std::size_t before = problemTotal;
                  Integer(v, l, out.Port);
                  if (problemTotal != before) return;
                  // Tested on the full int64, before any narrowing. Unlike the main port, 0 has no
                  // default here and is refused.
                  if (out.Port < 1 || out.Port > 65535) {
                    Problem(l, path + ": port " + std::to_string(out.Port) + " is outside 1-65535");
                    return;
                  }
                  lines.portValid = true;
                }},
               {"address",
                [&](const YAML::Node& v, int l) {
                  const std::size_t before = problemTotal;
                  Text(v, l, out.Address);
                  // An empty address is left to its default meaning and not parsed.
                  if (problemTotal != before || out.Address.empty()) return;
                  boost::system::error_code ec;
                  // Called only for its error code; this form does not throw. Host names fail, so
                  // localhost is refused.
                  boost::asio::ip::make_address(out.Address, ec);
                  if (ec) {
                    Problem(l, path + ": address " + Quoted(out.Address) + " is not an IP address");
                  }
                }},
               {"tls",
                [&](const YAML::Node& v, int l) { Tls(v, l, path + ".tls", out.Tls.emplace()); }},
               {"access",
                [&](const YAML::Node& v, int l) {
                  Access(v, l, path + ".access", out.Access.emplace(), lines.access);
                }},
           });
    // Covers an absent key, a null value and a views section without content.
    if (lines.port == 0) Problem(line, path + ": port is required");
  }

  // The roles of one listener's access section, and where client names may come from.
  void CheckListener(const std::string& path, const std::optional<TlsConfig>& tls,
                     const std::optional<AccessConfig>& access, const AccessLines& lines,
                     Serves serves) {
    // No access section means there are no roles to check.
    if (!access) return;
    const std::string accessPath = path + ".access";
    // This first test settles publish and the one after it read. For a main listener beside a
    // views listener, an access section holding only read gives two problems: publish is required,
    // and read is served by the views listener.
    if (serves == Serves::Read) {
      if (lines.publish != 0) {
        Problem(lines.publish, accessPath + ": publish is served by the main listener");
      }
    } else if (lines.publish == 0) {
      Problem(lines.access, accessPath + ": publish is required");
    }
    if (serves == Serves::Publish) {
      if (lines.read != 0)
        Problem(lines.read, accessPath + ": read is served by the views listener");
    } else if (lines.read == 0) {
      Problem(lines.access, accessPath + ": read is required");
    }
    // Client names are matched against verified certificates, which takes a CA to verify them;
    // with one configured, names are allowed.
    if (tls && !tls->ClientCaFile.empty()) return;
    const auto names = [&](const std::optional<RoleGrants>& role, int namesLine,
                           std::string_view name) {
      if (role && !role->ClientNames.empty()) {
        Problem(namesLine, accessPath + "." + std::string(name) + ": client_names need " + path +
                               ".tls.client_ca_file");
      }
    };
    // Only roles this listener serves are tested, since a misplaced role has already been reported
    // above.
    if (serves != Serves::Read) names(access->Publish, lines.publishNames, "publish");
    if (serves != Serves::Publish) names(access->Read, lines.readNames, "read");
  }

  void DataStore(const YAML::Node& node, int line, DataStoreConfig& out) {
    Struct(node, line, "config::DataStoreConfig",
           {
               {"stale_data_threshold",
                [&](const YAML::Node& v, int l) { Duration(v, l, out.StaleDataThreshold); }},
           });
  }

  void CipCommunicator(const YAML::Node& node, int line, CipCommunicatorConfig& out) {
    const std::string path = "cip_communicator_config";
    Struct(node, line, "config::CipCommunicatorConfig",
           {
               {"cip_communicator_url",
                [&](const YAML::Node& v, int l) { Text(v, l, out.CipCommunicatorURL); }},
               {"tcms_cip_zumi_map",
                [&](const YAML::Node& v, int l) { TcmsMap(v, l, out.TcmsCipZumiMap); }},
               {"tls", [&](const YAML::Node& v,
                           int l) { CipTls(v, l, path + ".tls", out.Tls.emplace()); }},
               {"token_file",
                [&](const YAML::Node& v, int l) {
                  const std::size_t before = problemTotal;
                  Text(v, l, out.TokenFile);
                  // Null and empty text both end here: once the key is written, it has to name a
                  // file.
                  if (problemTotal == before && out.TokenFile.empty()) {
                    Problem(l, path + ": token_file is empty");
                  }
                }},
           });
  }

  // The CIP client's TLS: the CA file is required, the client certificate and its key come
  // together.
  void CipTls(const YAML::Node& node, int line, const std::string& path, CipTlsConfig& out) {
    // Besides placing the messages, caLine shows whether the key occurred at all.
    int caLine = 0;
    int certificateLine = 0;
    int keyLine = 0;
    int passwordLine = 0;
    const auto text = [&](const YAML::Node& v, int l, std::string& field, int& at) {
      // Set before reading, so a value of the wrong type does not count as an absent key.
      at = l;
      Text(v, l, field);
    };
    Struct(
        node, line, "config::CipTlsConfig",
        {
            {"ca_file",
             [&](const YAML::Node& v, int l) {
               const std::size_t before = problemTotal;
               text(v, l, out.CaFile, caLine);
               if (problemTotal == before && out.CaFile.empty()) {
                 Problem(l, path + ": ca_file is required");
               }
             }},
            {"server_name", [&](const YAML::Node& v, int l) { Text(v, l, out.ServerName); }},
            {"certificate_file",
             [&](const YAML::Node& v, int l) { text(v, l, out.CertificateFile, certificateLine); }},
            {"key_file", [&](const YAML::Node& v, int l) { text(v, l, out.KeyFile, keyLine); }},
            {"key_password_file",
             [&](const YAML::Node& v, int l) { text(v, l, out.KeyPasswordFile, passwordLine); }},
            {"min_version",
             [&](const YAML::Node& v, int l) { MinVersion(v, l, path, out.MinVersion); }},
        });
    // Applies only to an absent key; an empty or null one was reported in its lambda.
    if (caLine == 0) Problem(line, path + ": ca_file is required");
    // The pair is tested from both sides, each message placed at the half that was given. Giving
    // neither is valid and means no client certificate.
    if (!out.CertificateFile.empty() && out.KeyFile.empty()) {
      Problem(certificateLine, path + ": certificate_file needs key_file");
    }
    if (out.CertificateFile.empty() && !out.KeyFile.empty()) {
      Problem(keyLine, path + ": key_file needs certificate_file");
    }
    // Independent of the tests above: a certificate and a password file without a key give two
    // problems.
    if (!out.KeyPasswordFile.empty() && out.KeyFile.empty()) {
      Problem(passwordLine, path + ": key_password_file needs key_file");
    }
  }

  void TcmsMap(const YAML::Node& node, int line, hal_tavo::TcmsCipZumiMap& out) {
    Struct(node, line, "hal_tavo::TcmsCipZumiMap",
           {
               {"devices", [&](const YAML::Node& v, int l) { Devices(v, l, out.Devices); }},
           });
  }

  using PropertyMap = std::map<std::string, hal_tavo::DeviceProperties, support::ByteLess>;

  void Devices(const YAML::Node& node, int line,
               std::map<std::string, PropertyMap, support::ByteLess>& out) {
    Map(node, line, "map of devices", [&](const YAML::Node& v, int l, std::string device) {
      // Creates the device before its properties are read, so a device without any remains as an
      // empty entry. Map has already filtered out repeated names, so each lookup makes a new
      // element, and references to std::map elements stay valid while others are added.
      PropertyMap& properties = out[std::move(device)];
      Map(v, l, "map of hal_tavo::DeviceProperties",
          [&](const YAML::Node& pv, int pl, std::string property) {
            // The same at the second level: a property with a null value keeps a record with
            // default fields.
            hal_tavo::DeviceProperties& entry = properties[std::move(property)];
            Struct(pv, pl, "hal_tavo::DeviceProperties",
                   {
                       {"assembly_field",
                        [&](const YAML::Node& fv, int fl) { Text(fv, fl, entry.AssemblyField); }},
                       {"data_type",
                        [&](const YAML::Node& fv, int fl) { Text(fv, fl, entry.DataType); }},
                   });
          });
    });
  }

  std::size_t visitBudget;
  std::size_t visits = 0;
  std::vector<std::string> reported;
  // Can exceed reported.size(); the difference is the "more" count in the final error.
  std::size_t problemTotal = 0;
};

support::Result<ServiceConfig> Fail(std::string text) { return support::Error(std::move(text)); }

std::string ReaderError(const YAML::Exception& e, std::string_view message) {
  // Without a known position the message names no line. yaml-cpp counts lines from 0, hence the +
  // 1 below.
  if (e.mark.is_null() || e.mark.line < 0) return "yaml: " + std::string(message);
  return "yaml: line " + std::to_string(e.mark.line + 1) + ": " + std::string(message);
}

}  // namespace

support::Result<ServiceConfig> parseConfig(std::string_view bytes) {
  // Repeats the file reader's limit, because the bytes may come from elsewhere and the tree takes
  // far more memory than the text.
  if (bytes.size() > kMaxConfigFileSize) {
    return Fail("yaml: document is larger than the limit of " + std::to_string(kMaxConfigFileSize) +
                " bytes");
  }
  // Done before yaml-cpp sees the bytes, so the error can give the line of the first bad byte.
  if (const std::size_t bad = support::FindInvalidUtf8(bytes); bad != std::string_view::npos) {
    return Fail("yaml: line " + std::to_string(LineAt(bytes, bad)) + ": invalid UTF-8");
  }
  try {
    // Syntax errors and excessive nesting are thrown here and handled by the outer catch clauses.
    // The walk's allowance grows with the input: 1000 bytes permit 12000 visits.
    const YAML::Node root = YAML::Load(std::string(bytes));
    // Node visits allowed for the walk: ample for any document, linear in its size.
    Decoder decoder(10'000 + 2 * bytes.size());
    ServiceConfig config;
    try {
      decoder.DecodeServiceConfig(root, config);
    } catch (const BudgetExceeded&) {
      // BudgetExceeded has no base class, so without this inner handler it would end in the last
      // clause as an unreadable document.
      return Fail("yaml: document contains excessive aliasing");
    }
    // The record is handed out only when nothing was wrong; otherwise what was decoded is dropped
    // with the error.
    if (decoder.problemCount() == 0) return config;
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& problem : decoder.problems()) text += "\n  " + problem;
    if (decoder.problemCount() > decoder.problems().size()) {
      text += "\n  ... and " + std::to_string(decoder.problemCount() - decoder.problems().size()) +
              " more";
    }
    return Fail(std::move(text));
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so its clause has to stand before the general
    // one.
    return Fail(ReaderError(e, "document is nested too deeply"));
  } catch (const YAML::Exception& e) {
    // Uses msg rather than what(), whose text already contains a position.
    return Fail(ReaderError(e, e.msg));
  } catch (const std::bad_alloc&) {
    // Also ahead of its base class, std::exception, to give a fixed text.
    return Fail("yaml: out of memory while reading the document");
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  } catch (...) {
    return Fail("yaml: unreadable document");
  }
}

}  // namespace config
