/*
 * Reads a printer job through one cursor, pos_, shared by the methods of Decoder. Job() calls
 * Doc() until the bytes run out; Doc() looks at the byte under the cursor, hands commands to Esc()
 * or Gs(), gathers text bytes in text_ and lets EndLine() turn them into a PaperLine. Style flags
 * hold until a command changes them, and a line takes those in force at its start. The first
 * refusal ends the job, and no partial paper is returned. DecodeText() turns the bytes of a line
 * into UTF-8 and can be called on its own.
 */
#include "internal/print/escpos_decoder_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

namespace cv::print::paper {

namespace {

struct Page {
  const char* charset;
  int n;  // ESC t n
  const char* icu;
};
// utf8 and ascii have no row, so for them pageOf() gives null and Doc() accepts no code page
// command at all.
constexpr Page kPages[] = {{"cp858", 19, "ibm-858"},     {"win1250", 45, "windows-1250"},
                           {"win1253", 47, "windows-1253"}, {"win1254", 48, "windows-1254"},
                           {"win1257", 51, "windows-1257"}};

const Page* pageOf(std::string_view charset) {
  for (const auto& p : kPages) {
    if (charset == p.charset) return &p;
  }
  return nullptr;
}

const Page* pageByNumber(int n) {
  for (const auto& p : kPages) {
    if (p.n == n) return &p;
  }
  return nullptr;
}

bool forbiddenInText(UChar32 c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || c == 0xFFFD;
}

// Columns of decoded UTF-8 text: marks and joiners take none.
int columns(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  int n = 0;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    int8_t t = u_charType(c);
    if (c == 0x200C || c == 0x200D || t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK) continue;
    ++n;
  }
  return n;
}

class Decoder {
 public:
  Decoder(std::string_view bytes, std::string_view charset) : b_(bytes), charset_(charset) {}

  // Bytes left after a cut must begin a new document. A document takes at least six bytes, ESC @
  // and the cut, so each round moves the cursor on.
  Result<std::vector<Paper>> Job() {
    std::vector<Paper> docs;
    while (pos_ < b_.size()) {
      auto doc = Doc();
      if (!doc) return Fail(doc.error());
      docs.push_back(std::move(*doc));
    }
    if (docs.empty()) return Fail(Error("empty job"));
    return docs;
  }

 private:
  Error bad(std::string_view what) const { return Errorf("at byte {}: {}", pos_, what); }
  bool has(size_t n) const { return pos_ + n <= b_.size(); }
  // No bounds check: has(k + 1) must hold first. The cast keeps bytes from 80 up from turning
  // negative where char is signed.
  unsigned char at(size_t k) const { return static_cast<unsigned char>(b_[pos_ + k]); }
  // A plain literal given as seq ends at its first zero byte, so arguments that may be zero are
  // read through at() instead.
  bool next(std::string_view seq) const { return b_.substr(pos_).starts_with(seq); }

  Result<Paper> Doc() {
    Paper paper;
    // No style or barcode set-up carries over from the document before. line_state_ needs no
    // reset, as it is set before each use.
    centred_ = bold_ = big_ = false;
    text_.clear();
    barcode_height_ = barcode_hri_ = false;
    module_width_ = 0;
    if (!next("\x1B\x40")) return Fail(bad("document does not begin with ESC @"));
    pos_ += 2;
    const Page* want = pageOf(charset_);
    // The page command is accepted only here, directly after ESC @; a later ESC t falls to the
    // default in Esc() and is refused. For cp858 the bytes are 1B 74 13, hex 13 being 19.
    if (next("\x1B\x74")) {
      if (!has(3)) return Fail(bad("truncated ESC t"));
      const Page* got = pageByNumber(at(2));
      if (!got) return Fail(bad(fmt::format("unknown code page {}", at(2))));
      if (got != want) return Fail(bad(fmt::format("code page {} for character set {}", got->charset, charset_)));
      paper.code_page = got->charset;
      pos_ += 3;
    } else if (want) {
      return Fail(bad(fmt::format("no code page command for {}", charset_)));
    }
    for (;;) {
      if (!has(1)) return Fail(bad("document does not end with feed and cut"));
      unsigned char c = at(0);
      if (c == 0x1B) {
        if (auto st = Esc(paper); !st) return Fail(st.error());
      } else if (c == 0x1D) {
        // The cut is tested before Gs(), which has no case for 56 and would refuse it. Pending
        // text here means the last line had no line feed.
        if (next("\x1D\x56\x42\x03")) {
          if (!text_.empty()) return Fail(bad("cut inside a line"));
          pos_ += 4;
          return paper;
        }
        if (auto st = Gs(paper); !st) return Fail(st.error());
      } else if (c == 0x0A) {
        if (auto st = EndLine(paper); !st) return Fail(st.error());
        ++pos_;
      } else if (c < 0x20 || c == 0x7F) {
        return Fail(bad(fmt::format("control byte {:02X} in text", c)));
      } else {
        // The first byte of a line fixes its style. Bytes from 80 up are only gathered here, since
        // a UTF-8 character may span several; EndLine() decodes the line as a whole.
        if (text_.empty()) line_state_ = {centred_, bold_, big_};
        text_ += static_cast<char>(c);
        ++pos_;
      }
    }
  }

  // Refuses a command inside a line even when it repeats the value in force. Moving the cursor is
  // left to the caller, so an error points at the command.
  Status Style(bool& flag, unsigned char v, unsigned char on, unsigned char off) {
    if (v != on && v != off) return Fail(bad(fmt::format("bad argument {:02X}", v)));
    if (!text_.empty()) return Fail(bad("emphasis changed inside a line"));
    flag = v == on;
    return Ok();
  }

  Status Esc(Paper& paper) {
    if (!has(2)) return Fail(bad("truncated ESC"));
    switch (at(1)) {
      case 0x61:
        if (!has(3)) return Fail(bad("truncated ESC a"));
        if (auto st = Style(centred_, at(2), 1, 0); !st) return st;
        pos_ += 3;
        return Ok();
      case 0x45:
        if (!has(3)) return Fail(bad("truncated ESC E"));
        if (auto st = Style(bold_, at(2), 1, 0); !st) return st;
        pos_ += 3;
        return Ok();
      case 0x70:
        if (!has(5) || (at(2) != 0 && at(2) != 1) || at(3) != 0x19 || at(4) != 0xFA) {
          return Fail(bad("drawer pulse outside the vocabulary"));
        }
        // One pulse a document, ahead of any line; style commands may come before it.
        if (!paper.lines.empty() || !text_.empty() || paper.drawer_pin) {
          return Fail(bad("drawer pulse after printing began"));
        }
        paper.drawer_pin = at(2) == 1 ? 5 : 2;
        pos_ += 5;
        return Ok();
      default:
        return Fail(bad(fmt::format("ESC {:02X} is not in the vocabulary", at(1))));
    }
  }

  Status Gs(Paper& paper) {
    if (!has(2)) return Fail(bad("truncated GS"));
    switch (at(1)) {
      case 0x21:
        if (!has(3)) return Fail(bad("truncated GS !"));
        // Only both axes doubled (11) or neither (00) passes; 10 or 01 is refused.
        if (auto st = Style(big_, at(2), 0x11, 0x00); !st) return st;
        pos_ += 3;
        return Ok();
      case 0x68:
        if (!has(3) || at(2) != 0x50) return Fail(bad("barcode height other than 80"));
        barcode_height_ = true;
        pos_ += 3;
        return Ok();
      case 0x77:
        if (!has(3) || (at(2) != 1 && at(2) != 2)) return Fail(bad("module width other than 1 or 2"));
        // module_width_ is 0 until set, so the sequence 2, 1 is accepted and 1 alone is not.
        if (at(2) == 1 && module_width_ != 2) return Fail(bad("module width 1 not sent after width 2"));
        module_width_ = at(2);
        pos_ += 3;
        return Ok();
      case 0x48:
        if (!has(3) || at(2) != 0x02) return Fail(bad("barcode text position other than below"));
        barcode_hri_ = true;
        pos_ += 3;
        return Ok();
      case 0x6B:
        return Barcode(paper);
      case 0x76:
        return Image(paper);
      default:
        return Fail(bad(fmt::format("GS {:02X} is not in the vocabulary", at(1))));
    }
  }

  Status Barcode(Paper& paper) {
    if (!has(4) || at(2) != 0x49) return Fail(bad("barcode other than CODE128"));
    // Each accepted barcode uses up its set-up, which is cleared at the end of this method, so the
    // next one must send height, text position and width again.
    if (!barcode_height_ || !barcode_hri_ || module_width_ == 0) return Fail(bad("barcode without its set-up"));
    if (!text_.empty()) return Fail(bad("barcode inside a line"));
    size_t len = at(3);
    // The extra byte is the line feed, which keeps at(0) below in range.
    if (!has(4 + len + 1)) return Fail(bad("truncated barcode"));
    std::string_view data = b_.substr(pos_ + 4, len);
    pos_ += 4 + len;
    if (at(0) != 0x0A) return Fail(bad("barcode not followed by a line feed"));
    ++pos_;
    // CODE128 symbols back to the data.
    if (data.size() < 2 || data[0] != '{' || (data[1] != 'B' && data[1] != 'C')) {
      return Fail(bad("barcode data without a start code"));
    }
    bool set_c = data[1] == 'C';
    std::string decoded;
    // Counts a code set switch as one symbol but leaves out the start code. {BAB{C followed by a
    // byte of value 12 gives AB12 and 4 symbols.
    int symbols = 0;
    for (size_t i = 2; i < data.size(); ++symbols) {
      auto ch = static_cast<unsigned char>(data[i]);
      // { is 123, above the 99 that set C allows, so it cannot be mistaken for a digit pair.
      if (ch == '{') {
        if (i + 1 >= data.size()) return Fail(bad("dangling { in barcode"));
        char f = data[i + 1];
        if (!set_c && f == '{') {
          decoded += '{';
        } else if (!set_c && f == 'C') {
          set_c = true;
        } else if (set_c && f == 'B') {
          set_c = false;
        } else {
          return Fail(bad(fmt::format("barcode function {{{}", f)));
        }
        i += 2;
      } else if (set_c) {
        // One byte carries two digits: 7 becomes 07.
        if (ch > 99) return Fail(bad("code set C value above 99"));
        decoded += fmt::format("{:02d}", ch);
        ++i;
      } else {
        if (ch < 32 || ch > 126) return Fail(bad("code set B value outside printable ASCII"));
        decoded += static_cast<char>(ch);
        ++i;
      }
    }
    // A symbol is 11 modules wide; start, check and stop take 35 and the quiet zones 20, which
    // makes the 55. Width 2 fits 21 symbols (572 dots) but not 22 (594); width 1 fits 47.
    if (module_width_ * (11 * symbols + 55) > 576) return Fail(bad("barcode wider than the paper"));
    PaperLine l{.kind = PaperLine::Kind::kBarcode, .centred = centred_, .text = decoded, .module_width = module_width_};
    paper.lines.push_back(std::move(l));
    barcode_height_ = barcode_hri_ = false;
    module_width_ = 0;
    return Ok();
  }

  Status Image(Paper& paper) {
    if (!has(8) || at(2) != 0x30 || at(3) != 0x00) return Fail(bad("raster image other than normal density"));
    if (!text_.empty()) return Fail(bad("image inside a line"));
    // Low byte first: hex 48 00 is 72 bytes, or 576 dots.
    int row_bytes = at(4) | (at(5) << 8);
    int rows = at(6) | (at(7) << 8);
    if (row_bytes < 1 || row_bytes > 72 || rows < 1 || rows > 240) {
      return Fail(bad(fmt::format("raster {}x{} outside 576x240 dots", row_bytes * 8, rows)));
    }
    size_t size = static_cast<size_t>(row_bytes) * rows;
    if (!has(8 + size + 1)) return Fail(bad("truncated raster image"));
    PaperLine l{.kind = PaperLine::Kind::kImage, .centred = centred_, .width = row_bytes * 8, .height = rows};
    for (int y = 0; y < rows; ++y) {
      std::string row;
      for (int x = 0; x < row_bytes * 8; ++x) {
        auto byte = static_cast<unsigned char>(b_[pos_ + 8 + static_cast<size_t>(y * row_bytes + x / 8)]);
        // The highest bit is the leftmost dot: a byte A0 gives #.#.....
        row += (byte & (0x80 >> (x % 8))) ? '#' : '.';
      }
      l.rows.push_back(std::move(row));
    }
    pos_ += 8 + size;
    if (at(0) != 0x0A) return Fail(bad("image not followed by a line feed"));
    ++pos_;
    paper.lines.push_back(std::move(l));
    return Ok();
  }

  Status EndLine(Paper& paper) {
    // An empty line had no first byte to record its style, so it takes the current one.
    if (text_.empty()) line_state_ = {centred_, bold_, big_};
    auto text = DecodeText(text_, charset_);
    if (!text) return Fail(bad(text.error().message()));
    int limit = line_state_.big ? 21 : 42;
    if (int w = columns(*text); w > limit) {
      return Fail(bad(fmt::format("line of {} columns, {} fit: {}", w, limit, *text)));
    }
    PaperLine l{.centred = line_state_.centred, .bold = line_state_.bold, .big = line_state_.big, .text = *text};
    paper.lines.push_back(std::move(l));
    // Clearing text_ is what allows style changes, barcodes, images and the cut again.
    text_.clear();
    return Ok();
  }

  struct State {
    bool centred = false, bold = false, big = false;
  };

  std::string_view b_;
  std::string charset_;
  size_t pos_ = 0;
  bool centred_ = false, bold_ = false, big_ = false;
  State line_state_;
  std::string text_;
  bool barcode_height_ = false, barcode_hri_ = false;
  int module_width_ = 0;
};

}  // namespace

// An image shows only its size, so images with different dots can show alike; their rows must be
// compared to tell them apart.
std::string PaperLine::Show() const {
  std::string align = centred ? "C" : "L";
  switch (kind) {
    case Kind::kBarcode: return fmt::format("{} BARCODE w{} {}", align, module_width, text);
    case Kind::kImage: return fmt::format("{} IMAGE {}x{}", align, width, height);
    case Kind::kText: break;
  }
  return fmt::format("{}{}{} {}", align, bold ? "B" : "-", big ? "2" : "1", text);
}

std::vector<std::string> Paper::Shown() const {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Show());
  return out;
}

// Any charset but ascii and the names in kPages is read as UTF-8.
Result<std::string> DecodeText(std::string_view bytes, std::string_view charset) {
  const Page* page = pageOf(charset);
  if (charset == "ascii") {
    for (char c : bytes) {
      if (c < 0x20 || c > 0x7E) return Fail(Errorf("byte {:02X} is not ASCII text", static_cast<unsigned char>(c)));
    }
    return std::string(bytes);
  }
  icu::UnicodeString u;
  if (page) {
    UErrorCode st = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open(page->icu, &st);
    if (U_FAILURE(st)) return Fail(Errorf("no converter for {}", page->icu));
    for (char c : bytes) {
      UChar buf[4];
      st = U_ZERO_ERROR;
      ucnv_reset(cnv);
      int32_t n = ucnv_toUChars(cnv, buf, 4, &c, 1, &st);
      // Converting one byte at a time lets the error name it. ICU's default callback replaces an
      // unmapped byte with U+FFFD instead of failing, and forbiddenInText() then catches that.
      if (U_FAILURE(st) || n != 1 || buf[0] == 0x1A || forbiddenInText(buf[0])) {
        ucnv_close(cnv);
        return Fail(Errorf("byte {:02X} is no character of {}", static_cast<unsigned char>(c), charset));
      }
      u.append(buf[0]);
    }
    ucnv_close(cnv);
  } else {
    UErrorCode st = U_ZERO_ERROR;
    UConverter* cnv = ucnv_open("UTF-8", &st);
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    // UTF-16 never needs more units than UTF-8 has bytes; the extra one leaves room for the
    // terminator and keeps the buffer non-empty for an empty line.
    std::vector<UChar> buf(bytes.size() + 1);
    st = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(cnv, buf.data(), static_cast<int32_t>(buf.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &st);
    ucnv_close(cnv);
    if (U_FAILURE(st)) return Fail(Error("text is not valid UTF-8"));
    u = icu::UnicodeString(buf.data(), n);
    for (int32_t i = 0; i < u.length();) {
      UChar32 c = u.char32At(i);
      if (forbiddenInText(c)) return Fail(Errorf("U+{:04X} cannot be shown on paper", static_cast<uint32_t>(c)));
      i += U16_LENGTH(c);
    }
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

Result<std::vector<Paper>> DecodeJob(std::string_view bytes, std::string_view charset) {
  return Decoder(bytes, charset).Job();
}

Result<Paper> DecodeDoc(std::string_view bytes, std::string_view charset) {
  auto docs = DecodeJob(bytes, charset);
  if (!docs) return Fail(docs.error());
  if (docs->size() != 1) return Fail(Errorf("{} documents in the job, one expected", docs->size()));
  return std::move(docs->front());
}

// Empty lines between line feeds are kept, while an empty text has no lines at all. Without a
// final line feed the rest still counts as a line.
std::vector<std::string> TextLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<int> DecodePulse(std::string_view bytes) {
  // The length 5 is needed because the third byte is zero. The whole input must match, so a pulse
  // inside a document, after ESC @, is refused here.
  if (bytes == std::string_view("\x1B\x70\x00\x19\xFA", 5)) return 2;
  if (bytes == std::string_view("\x1B\x70\x01\x19\xFA", 5)) return 5;
  return Fail(Error("not a drawer pulse alone"));
}

}  // namespace cv::print::paper
