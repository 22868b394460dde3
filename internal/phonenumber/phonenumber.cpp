/*
 * Turns typed phone numbers into one international form, a plus and 8 to 15 digits, and cuts
 * shorter keys out of free text. Normalise filters the characters first, then picks one of three
 * readings: a leading plus, a leading 00, or a national number completed through Lookup from the
 * country table. Digits and TrailingKey stand apart from that: they use no country and check no
 * format. Nothing here keeps state between calls, and the table is constant.
 */
#include "internal/phonenumber/phonenumber.h"

#include <algorithm>
#include <iterator>

#include "internal/base/text.h"

namespace cv::phonenumber {

namespace {

// ITU-T calling codes and national trunk prefixes, sorted by ISO code.
constexpr Entry kCountries[] = {
    {"AC", "247", ""},
    {"AD", "376", ""},
    {"AE", "971", "0"},
    {"AF", "93", "0"},
    {"AG", "1", "1"},
    {"AI", "1", "1"},
    {"AL", "355", "0"},
    {"AM", "374", "0"},
    {"AO", "244", ""},
    {"AR", "54", "0"},
    {"AS", "1", "1"},
    {"AT", "43", "0"},
    {"AU", "61", "0"},
    {"AW", "297", ""},
    {"AX", "358", "0"},
    {"AZ", "994", "0"},
    {"BA", "387", "0"},
    {"BB", "1", "1"},
    {"BD", "880", "0"},
    {"BE", "32", "0"},
    {"BF", "226", ""},
    {"BG", "359", "0"},
    {"BH", "973", ""},
    {"BI", "257", ""},
    {"BJ", "229", ""},
    {"BL", "590", "0"},
    {"BM", "1", "1"},
    {"BN", "673", ""},
    {"BO", "591", "0"},
    {"BQ", "599", ""},
    {"BR", "55", "0"},
    {"BS", "1", "1"},
    {"BT", "975", ""},
    {"BW", "267", ""},
    {"BY", "375", "8"},
    {"BZ", "501", ""},
    {"CA", "1", "1"},
    {"CC", "61", "0"},
    {"CD", "243", "0"},
    {"CF", "236", ""},
    {"CG", "242", ""},
    {"CH", "41", "0"},
    {"CI", "225", ""},
    {"CK", "682", ""},
    {"CL", "56", ""},
    {"CM", "237", ""},
    {"CN", "86", "0"},
    {"CO", "57", "0"},
    {"CR", "506", ""},
    {"CU", "53", "0"},
    {"CV", "238", ""},
    {"CW", "599", ""},
    {"CX", "61", "0"},
    {"CY", "357", ""},
    {"CZ", "420", ""},
    {"DE", "49", "0"},
    {"DJ", "253", ""},
    {"DK", "45", ""},
    {"DM", "1", "1"},
    {"DO", "1", "1"},
    {"DZ", "213", "0"},
    {"EC", "593", "0"},
    {"EE", "372", ""},
    {"EG", "20", "0"},
    {"EH", "212", "0"},
    {"ER", "291", "0"},
    {"ES", "34", ""},
    {"ET", "251", "0"},
    {"FI", "358", "0"},
    {"FJ", "679", ""},
    {"FK", "500", ""},
    {"FM", "691", ""},
    {"FO", "298", ""},
    {"FR", "33", "0"},
    {"GA", "241", ""},
    {"GB", "44", "0"},
    {"GD", "1", "1"},
    {"GE", "995", "0"},
    {"GF", "594", "0"},
    {"GG", "44", "0"},
    {"GH", "233", "0"},
    {"GI", "350", ""},
    {"GL", "299", ""},
    {"GM", "220", ""},
    {"GN", "224", ""},
    {"GP", "590", "0"},
    {"GQ", "240", ""},
    {"GR", "30", ""},
    {"GT", "502", ""},
    {"GU", "1", "1"},
    {"GW", "245", ""},
    {"GY", "592", ""},
    {"HK", "852", ""},
    {"HN", "504", ""},
    {"HR", "385", "0"},
    {"HT", "509", ""},
    {"HU", "36", "06"},
    {"ID", "62", "0"},
    {"IE", "353", "0"},
    {"IL", "972", "0"},
    {"IM", "44", "0"},
    {"IN", "91", "0"},
    {"IO", "246", ""},
    {"IQ", "964", "0"},
    {"IR", "98", "0"},
    {"IS", "354", ""},
    {"IT", "39", ""},
    {"JE", "44", "0"},
    {"JM", "1", "1"},
    {"JO", "962", "0"},
    {"JP", "81", "0"},
    {"KE", "254", "0"},
    {"KG", "996", "0"},
    {"KH", "855", "0"},
    {"KI", "686", "0"},
    {"KM", "269", ""},
    {"KN", "1", "1"},
    {"KP", "850", "0"},
    {"KR", "82", "0"},
    {"KW", "965", ""},
    {"KY", "1", "1"},
    {"KZ", "7", "8"},
    {"LA", "856", "0"},
    {"LB", "961", "0"},
    {"LC", "1", "1"},
    {"LI", "423", "0"},
    {"LK", "94", "0"},
    {"LR", "231", "0"},
    {"LS", "266", ""},
    {"LT", "370", "0"},
    {"LU", "352", ""},
    {"LV", "371", ""},
    {"LY", "218", "0"},
    {"MA", "212", "0"},
    {"MC", "377", "0"},
    {"MD", "373", "0"},
    {"ME", "382", "0"},
    {"MF", "590", "0"},
    {"MG", "261", "0"},
    {"MH", "692", "1"},
    {"MK", "389", "0"},
    {"ML", "223", ""},
    {"MM", "95", "0"},
    {"MN", "976", "0"},
    {"MO", "853", ""},
    {"MP", "1", "1"},
    {"MQ", "596", "0"},
    {"MR", "222", ""},
    {"MS", "1", "1"},
    {"MT", "356", ""},
    {"MU", "230", ""},
    {"MV", "960", ""},
    {"MW", "265", "0"},
    {"MX", "52", ""},
    {"MY", "60", "0"},
    {"MZ", "258", ""},
    {"NA", "264", "0"},
    {"NC", "687", ""},
    {"NE", "227", ""},
    {"NF", "672", ""},
    {"NG", "234", "0"},
    {"NI", "505", ""},
    {"NL", "31", "0"},
    {"NO", "47", ""},
    {"NP", "977", "0"},
    {"NR", "674", ""},
    {"NU", "683", ""},
    {"NZ", "64", "0"},
    {"OM", "968", ""},
    {"PA", "507", ""},
    {"PE", "51", "0"},
    {"PF", "689", ""},
    {"PG", "675", ""},
    {"PH", "63", "0"},
    {"PK", "92", "0"},
    {"PL", "48", ""},
    {"PM", "508", "0"},
    {"PR", "1", "1"},
    {"PS", "970", "0"},
    {"PT", "351", ""},
    {"PW", "680", ""},
    {"PY", "595", "0"},
    {"QA", "974", ""},
    {"RE", "262", "0"},
    {"RO", "40", "0"},
    {"RS", "381", "0"},
    {"RU", "7", "8"},
    {"RW", "250", "0"},
    {"SA", "966", "0"},
    {"SB", "677", ""},
    {"SC", "248", ""},
    {"SD", "249", "0"},
    {"SE", "46", "0"},
    {"SG", "65", ""},
    {"SH", "290", ""},
    {"SI", "386", "0"},
    {"SJ", "47", ""},
    {"SK", "421", "0"},
    {"SL", "232", "0"},
    {"SM", "378", ""},
    {"SN", "221", ""},
    {"SO", "252", "0"},
    {"SR", "597", ""},
    {"SS", "211", "0"},
    {"ST", "239", ""},
    {"SV", "503", ""},
    {"SX", "1", "1"},
    {"SY", "963", "0"},
    {"SZ", "268", ""},
    {"TA", "290", ""},
    {"TC", "1", "1"},
    {"TD", "235", ""},
    {"TG", "228", ""},
    {"TH", "66", "0"},
    {"TJ", "992", ""},
    {"TK", "690", ""},
    {"TL", "670", ""},
    {"TM", "993", "8"},
    {"TN", "216", ""},
    {"TO", "676", ""},
    {"TR", "90", "0"},
    {"TT", "1", "1"},
    {"TV", "688", ""},
    {"TW", "886", "0"},
    {"TZ", "255", "0"},
    {"UA", "380", "0"},
    {"UG", "256", "0"},
    {"US", "1", "1"},
    {"UY", "598", "0"},
    {"UZ", "998", ""},
    {"VA", "39", ""},
    {"VC", "1", "1"},
    {"VE", "58", "0"},
    {"VG", "1", "1"},
    {"VI", "1", "1"},
    {"VN", "84", "0"},
    {"VU", "678", ""},
    {"WF", "681", ""},
    {"WS", "685", ""},
    {"XK", "383", "0"},
    {"YE", "967", "0"},
    {"YT", "262", "0"},
    {"ZA", "27", "0"},
    {"ZM", "260", "0"},
    {"ZW", "263", "0"},
};

// Catches a row lost or added by accident; a new country needs this count raised too. It does not
// check the order, which Lookup relies on.
static_assert(std::size(kCountries) == 245);

}  // namespace

// Finds a country by binary search, so a row out of order in kCountries could make it or its
// neighbours unfindable. Case and outer blanks do not matter: " de " finds DE. An empty or unknown
// code gives nullopt.
std::optional<Entry> Lookup(std::string_view iso) {
  std::string code(TrimSpace(iso));
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto it = std::lower_bound(std::begin(kCountries), std::end(kCountries), code,
                             [](const Entry& e, const std::string& k) { return e.ISO < k; });
  // lower_bound gives the first row not below the code, which need not be a match: "ZZ" lands on
  // the end, and an empty code lands on AC. Both tests are needed, the end test first.
  if (it == std::end(kCountries) || it->ISO != code) return std::nullopt;
  return *it;
}

// Gives the number as "+" and digits, or nullopt when it cannot be read. With DE as default, "030
// 1234567", "0049 30 1234567" and "+49 (0)30 1234567" all become "+49301234567". The default
// country is consulted only for national numbers, so it may be empty or unknown for the other two
// forms.
std::optional<std::string> Normalise(std::string_view typed, std::string_view default_country) {
  std::string text(typed);
  std::string_view trimmed = TrimSpace(typed);
  // Only international forms lose the "(0)": left in, "+49 (0)30" would read as 49030. In a
  // national number the zero stays for the trunk step below, as some countries have no trunk
  // prefix and keep it.
  if (trimmed.starts_with("+") || trimmed.starts_with("00")) {
    // People write the national trunk zero in brackets inside international numbers.
    if (size_t at = text.find("(0)"); at != std::string::npos) text.erase(at, 3);
  }
  bool plus = false;
  std::string digits;
  for (char c : text) {
    switch (c) {
      case ' ':
      case '#':
      case '(':
      case ')':
      case '*':
      case '-':
      case '.':
        continue;
      case '+':
        // A plus counts only once and before the first digit; "(+49)" passes, "49+30" does not.
        if (plus || !digits.empty()) return std::nullopt;
        plus = true;
        continue;
      default:
        break;
    }
    // Letters and other signs reject the whole input, so an extension such as "ext 5" is not
    // silently joined to the number.
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  std::string number;
  if (plus) {
    number = digits;
  } else if (digits.starts_with("00")) {
    // Here 00 stands for the plus, so the calling code starts at the third digit.
    number = digits.substr(2);
  } else {
    auto country = Lookup(default_country);
    if (!country || digits.empty()) return std::nullopt;
    std::string_view national = digits;
    // Removes the trunk prefix once, and it may be longer than one digit: for HU, "06 1 234 5678"
    // loses "06" and becomes "+3612345678". For IT the prefix is empty, so "06 1234567" keeps its
    // zero and becomes "+39061234567".
    if (!country->Trunk.empty() && national.starts_with(country->Trunk)) national.remove_prefix(country->Trunk.size());
    number = std::string(country->CallingCode) + std::string(national);
  }
  // The length counts the calling code but not the plus. Testing it first also keeps front() away
  // from an empty string, as when only "+" was typed. No calling code in the table starts with 0.
  if (number.size() < 8 || number.size() > 15 || number.front() == '0') return std::nullopt;
  return "+" + number;
}

// Keeps the ASCII digits in their order and drops everything else, the plus included; text without
// digits gives an empty string.
std::string Digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// Makes a key from the last nine digits, so that national and international spellings can meet:
// "030 1234567" and "+49301234567" both give "301234567". Six to nine digits are returned whole,
// fewer give an empty string. Numbers that differ only further left share a key, so equal keys do
// not prove equal numbers.
std::string TrailingKey(std::string_view text) {
  std::string d = Digits(text);
  if (d.size() < 6) return {};
  if (d.size() <= 9) return d;
  return d.substr(d.size() - 9);
}

}  // namespace cv::phonenumber
