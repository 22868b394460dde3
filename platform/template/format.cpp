/*
 * Turns template values into text, for plain output and for the print functions. The work meets in
 * FormatOne, which tries FormatScalar and, when the verb does not suit the value, has BadVerb
 * write a mark instead. FormatScalar calls FormatOne again for the elements of lists, tables and
 * records, so a misfit deep inside is marked in its own place. Sprintf hands the format string to
 * the shared Printf, which reaches the values through templateArgs.
 */
#include "platform/template/format.h"

#include <charconv>

#include "internal/base/printf.h"
#include "internal/base/text.h"

namespace cv::tmpl::internal {
namespace {

void AppendInt(std::string& out, int64_t i) {
  // Written in place: the commonest value of a page costs no copy.
  const size_t at = out.size();
  // Twenty characters hold the longest int64_t, a sign and 19 digits. The lambda returns the whole
  // new length: with 3 characters already in out, -42 is written at offset 3 and gives 6.
  out.resize_and_overwrite(at + 20, [&](char* s, size_t n) {
    return static_cast<size_t>(std::to_chars(s + at, s + n, i).ptr - s);
  });
}

// A directive of the dialect: %+v shows a record's field names.
struct Spec : PrintfDirective {
  bool names = false;
};

void FormatOne(std::string& out, const Value& v, const Spec& sp);

// "%!d(string=x)": a verb that does not suit the value, in the text.
void BadVerb(std::string& out, char32_t verb, const Value& v) {
  out += "%!";
  AppendRune(out, verb);
  out.push_back('(');
  if (v.is_null()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out.push_back('=');
    AppendDefault(out, v);
  }
  out.push_back(')');
}

// The value as the verb asks; false when the verb does not suit it. Lists,
// tables and records apply the directive to each element.
bool FormatScalar(std::string& out, const Value& v, const Spec& sp) {
  // Handled before the kinds, so that %T of a list names the list and does not descend into its
  // elements.
  if (sp.verb == 'T') {
    PrintfPad(out, v.TypeName(), sp);
    return true;
  }
  switch (v.kind()) {
    case Kind::kNull:
      if (sp.verb != 'v') return false;
      PrintfPad(out, "<nil>", sp);
      return true;
    case Kind::kBool:
      return PrintfBool(out, v.bool_value(), sp);
    case Kind::kInt: {
      int64_t i = v.int_value();
      // The magnitude is negated as unsigned, because the lowest int64_t has no positive
      // counterpart: -5 gives 5, and the lowest value gives 2^63 without overflow.
      return PrintfInteger(out, i < 0, i < 0 ? uint64_t(0) - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), sp);
    }
    case Kind::kFloat:
      return PrintfFloat(out, v.float_value(), sp);
    case Kind::kString:
      return PrintfText(out, v.string_value(), sp);
    case Kind::kTime:
      if (sp.verb != 'v' && sp.verb != 's' && sp.verb != 'q') return false;
      return PrintfText(out, FormatRFC3339Nano(v.time_value(), 0), sp);
    case Kind::kList: {
      out.push_back('[');
      for (size_t i = 0, n = v.list_size(); i < n; ++i) {
        if (i) out.push_back(' ');
        // The directive goes to each element, not to the list as a whole: %d of a list with 1 and
        // "x" gives "[1 %!d(string=x)]".
        FormatOne(out, v.at(i), sp);
      }
      out.push_back(']');
      return true;
    }
    case Kind::kMap: {
      out += "map[";
      bool first = true;
      v.ForEach([&](std::string_view k, const Value& e) {
        if (!first) out.push_back(' ');
        first = false;
        // The key takes the same verb as the value, so %d marks a string key as a misfit and still
        // formats what follows the colon.
        if (!PrintfText(out, k, sp)) BadVerb(out, sp.verb, Value::String(std::string(k)));
        out.push_back(':');
        FormatOne(out, e, sp);
        return true;
      });
      out.push_back(']');
      return true;
    }
    case Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      v.ForEachField([&](std::string_view name, const Value& e) {
        if (!first) out.push_back(' ');
        first = false;
        if (sp.names) {
          out += name;
          out.push_back(':');
        }
        // Passing sp on keeps names set, so records inside records show their field names too.
        FormatOne(out, e, sp);
      });
      out.push_back('}');
      return true;
    }
    case Kind::kFunc:
      if (sp.verb != 'v') return false;
      PrintfPad(out, "func", sp);
      return true;
  }
  return false;
}

void FormatOne(std::string& out, const Value& v, const Spec& sp) {
  if (!FormatScalar(out, v, sp)) BadVerb(out, sp.verb, v);
}

// Gives Printf access to the template values by index. It holds a view only, so the values must
// outlive it.
class templateArgs final : public PrintfArgs {
 public:
  explicit templateArgs(std::span<const Value> args) : args_(args) {}
  size_t size() const override { return args_.size(); }
  bool Append(std::string& out, size_t i, const PrintfDirective& d) const override {
    Spec sp;
    // Copies just the shared part of the directive; names stays false unless the test below sets
    // it, and %+d keeps its plus.
    static_cast<PrintfDirective&>(sp) = d;
    if (sp.verb == 'v' && sp.plus) {
      // %+v names a record's fields; it does not force a sign.
      sp.names = true;
      sp.plus = false;
    }
    return FormatScalar(out, args_[i], sp);
  }
  // There is no conversion: a float such as 3.0 gives nullopt as well.
  std::optional<int64_t> Int(size_t i) const override {
    if (args_[i].kind() != Kind::kInt) return std::nullopt;
    return args_[i].int_value();
  }
  // Type and value for a message, such as "int=2"; null has no type part.
  std::string Describe(size_t i) const override {
    const Value& v = args_[i];
    if (v.is_null()) return "<nil>";
    std::string out = v.TypeName() + "=";
    AppendDefault(out, v);
    return out;
  }

 private:
  std::span<const Value> args_;
};

}  // namespace

void AppendFloat(std::string& out, double f) { AppendShortestFloat(out, f); }

// Only a null at the top prints as nothing; one inside a list or record goes through AppendDefault
// and prints "<nil>".
void AppendText(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return;
    case Kind::kString:
      out += v.string_value();
      return;
    case Kind::kInt:
      AppendInt(out, v.int_value());
      return;
    default:
      AppendDefault(out, v);
  }
}

void AppendDefault(std::string& out, const Value& v, bool names) {
  Spec sp;
  sp.names = names;
  FormatOne(out, v, sp);
}

// The arguments 1, 2, "a", 3 give "1 2a3": the only space falls between the two numbers.
std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // A space between two operands when neither is a string.
    if (i > 0 && args[i].kind() != Kind::kString && args[i - 1].kind() != Kind::kString) out.push_back(' ');
    AppendDefault(out, args[i]);
  }
  return out;
}

// Unlike Sprint, puts a space between operands of any kind, so 1 and "a" give "1 a" and a newline.
std::string Sprintln(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendDefault(out, args[i]);
  }
  out.push_back('\n');
  return out;
}

std::string Sprintf(std::string_view f, std::span<const Value> args) {
  // Marking misfits in the text, the formatter never fails.
  return Printf(f, templateArgs(args), PrintfMisfit::kMark).value_or(std::string());
}

}  // namespace cv::tmpl::internal
