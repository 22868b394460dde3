/*
 * Adapts message arguments to the shared printf engine: Sprintf wraps the caller's values and
 * hands them to Printf with the format. For a directive and an argument index, Append looks at the
 * type the value holds, then passes it to the matching Printf helper or returns false to refuse
 * the pairing.
 */
#include "internal/msgfmt/printf.h"

#include "internal/base/printf.h"

namespace cv::msgfmt {

namespace {

class messageArgs final : public PrintfArgs {
 public:
  explicit messageArgs(std::span<const Value> args) : args_(args) {}

  size_t size() const override { return args_.size(); }

  // i is zero-based and not checked here, so it must be below size().
  bool Append(std::string& out, size_t i, const PrintfDirective& d) const override {
    const Value& v = args_[i];
    const auto& var = v.variant();
    const auto* i64 = std::get_if<int64_t>(&var);
    const auto* u64 = std::get_if<uint64_t>(&var);
    auto integer = [&] {
      // Sign and magnitude travel apart. Subtracting in uint64_t avoids signed overflow: -42 gives
      // 42, and the lowest int64_t gives 2^63, which int64_t cannot hold.
      if (i64) return PrintfInteger(out, *i64 < 0, *i64 < 0 ? uint64_t(0) - static_cast<uint64_t>(*i64) : *i64, d);
      return u64 && PrintfInteger(out, false, *u64, d);
    };
    switch (d.verb) {
      case 's':
      case 'v':
      case 'q':
        return PrintfText(out, v.Text(), d);
      case 'd':
        return integer();
      case 'x':
      case 'X':
        if (const auto* s = std::get_if<std::string>(&var)) return PrintfText(out, *s, d);
        return integer();
      case 'f':
      case 'e':
      case 'g':
        if (const auto* f = std::get_if<double>(&var)) return PrintfFloat(out, *f, d);
        if (const auto* f = std::get_if<float>(&var)) return PrintfFloat(out, *f, d);
        if (i64) return PrintfFloat(out, static_cast<double>(*i64), d);
        // With u64 null the value is no number at all, so the text "2.5" is refused under %f.
        return u64 && PrintfFloat(out, static_cast<double>(*u64), d);
      case 't':
        if (const auto* b = std::get_if<bool>(&var)) return PrintfBool(out, *b, d);
        return false;
      case 'c':
        return i64 && *i64 >= 0 && *i64 <= 0x10FFFF && PrintfInteger(out, false, static_cast<uint64_t>(*i64), d);
      default:
        return false;
    }
  }

  std::string Describe(size_t i) const override { return args_[i].Text(); }

 private:
  std::span<const Value> args_;
};

}  // namespace

Result<std::string> Sprintf(std::string_view format, std::span<const Value> args) {
  return Printf(format, messageArgs(args), PrintfMisfit::kFail);
}

}  // namespace cv::msgfmt
