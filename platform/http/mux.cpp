/*
 * Routes a request to the most specific registered pattern by walking tries of path segments.
 * Handle parses a pattern, refuses it if it conflicts with one already held, and has Insert add it
 * to the trie of its method or to the one for patterns without a method. Resolve walks the tries
 * and settles on a handler, a redirect, a 405 or a 404. Recall keeps the latest answer per thread,
 * marked with the router's generation, and ServeHTTP acts on it. The walk takes its first match,
 * which is the most specific only because conflicts were refused.
 */
#include "platform/http/mux.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>

#include "platform/http/request.h"
#include "platform/http/text.h"
#include "platform/http/values.h"

namespace cv::http {

namespace {

// A multi segment also has wild set, so code that must tell them apart tests multi first. A
// pattern's trailing slash is a multi segment with an empty name, whose value is not reported.
struct Segment {
  std::string s;  // literal text (decoded), wildcard name, or "/" for {$}
  bool wild = false;
  bool multi = false;
};

struct Pattern {
  std::string text;
  std::string method;
  std::vector<Segment> segments;
  const Segment& last() const { return segments.back(); }
};

// How the requests of a first pattern relate to those of a second: kMoreGeneral means the first
// matches all that the second does and more, kOverlaps that they share some but each also has its
// own.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two aspects, such as two segments, or method and path. One disjoint
// aspect makes the whole disjoint, while general in one and specific in the other is an overlap:
// "/{x}/b" and "/a/{y}" both match "/a/b", and neither is the narrower.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::kEquivalent;
  if (a.multi) return Rel::kMoreGeneral;
  if (b.multi) return Rel::kMoreSpecific;
  if (a.wild && b.wild) return Rel::kEquivalent;
  // A wildcard never matches the empty segment after a trailing slash, which {$} matches.
  if (a.wild) return b.s == "/" ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.wild) return a.s == "/" ? Rel::kDisjoint : Rel::kMoreSpecific;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  if (p1.segments.size() != p2.segments.size() && !p1.last().multi && !p2.last().multi) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t i = 0;
  for (; i < p1.segments.size() && i < p2.segments.size(); ++i) {
    rel = Combine(rel, CompareSegments(p1.segments[i], p2.segments[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == p1.segments.size() && i == p2.segments.size()) return rel;
  if (p1.segments.size() < p2.segments.size() && p1.last().multi) return Combine(rel, Rel::kMoreGeneral);
  if (p2.segments.size() < p1.segments.size() && p2.last().multi) return Combine(rel, Rel::kMoreSpecific);
  // "/a" against "/a/" ends here: the subtree needs the further slash, so no path matches both and
  // the two can be registered together.
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // GET counts as the wider method because it serves HEAD too, so "HEAD /a" may stand beside "GET
  // /a" and takes over its HEAD requests.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

Rel Compare(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  // Method and path weigh the same: "GET /{x}" is narrower than "/a" by method but wider by path,
  // so the two overlap and the later one is refused.
  return Combine(m, ComparePaths(p1, p2));
}

bool ValidWildcardName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Turns "GET /a/{id}/" into the method GET and three segments: the literal "a", the wildcard "id"
// and an unnamed multi for the trailing slash. Each turn of the loop starts at a slash, and a
// segment that settles how the path ends is accepted only in last place.
Result<Pattern> ParsePattern(std::string_view s) {
  Pattern p;
  p.text = std::string(s);
  if (s.empty()) return Fail(Error("empty pattern"));
  std::string_view rest = s;
  if (size_t sp = s.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!IsToken(p.method)) return Fail(Errorf("invalid method {}", Quote(p.method)));
  }
  if (rest.empty() || rest.front() != '/') {
    if (rest.find('/') == std::string_view::npos) return Fail(Error("host/path missing /"));
    return Fail(Error("host in pattern is not supported"));
  }
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    if (rest.empty()) {
      p.segments.push_back({.s = "", .wild = true, .multi = true});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Literals are kept decoded because FirstSegment decodes the request's segments as well.
      auto lit = PathUnescape(seg);
      if (!lit) return Fail(Errorf("bad escape in literal segment {}", Quote(seg)));
      p.segments.push_back({.s = std::move(*lit)});
      continue;
    }
    if (brace != 0) return Fail(Error("bad wildcard segment (must start with '{')"));
    if (seg.back() != '}') return Fail(Error("bad wildcard segment (must end with '}')"));
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return Fail(Error("{$} not at end"));
      p.segments.push_back({.s = "/"});
      break;
    }
    bool multi = name.size() >= 3 && name.substr(name.size() - 3) == "...";
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return Fail(Error("{...} wildcard not at end"));
    if (name.empty()) return Fail(Error("empty wildcard"));
    if (!ValidWildcardName(name)) return Fail(Errorf("bad wildcard name {}", Quote(name)));
    if (!names.insert(std::string(name)).second) return Fail(Errorf("duplicate wildcard name {}", Quote(name)));
    p.segments.push_back({.s = std::string(name), .wild = true, .multi = multi});
  }
  if (p.segments.empty()) p.segments.push_back({.s = "", .wild = true, .multi = true});
  return p;
}

struct segmentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class T>
using bySegment = std::unordered_map<std::string, T, segmentHash, std::equal_to<>>;

// One step of a trie. pattern is an index into Impl's tables, or -1 where paths pass through but
// no pattern ends.
struct Node {
  int pattern = -1;
  bySegment<std::unique_ptr<Node>> lit;
  std::unique_ptr<Node> wild;
  std::unique_ptr<Node> multi;
};

// The first segment of an escaped path that starts with "/", decoded, and the
// rest; "/" alone is the empty segment after a trailing slash. Most segments
// hold no escape and are answered in place; a decoded one is kept in buf.
std::string_view FirstSegment(std::string_view path, std::string& buf, std::string_view& rest) {
  if (path == "/") {
    rest = {};
    return "/";
  }
  path.remove_prefix(1);
  size_t i = path.find('/');
  if (i == std::string_view::npos) i = path.size();
  std::string_view seg = path.substr(0, i);
  rest = path.substr(i);
  if (seg.find('%') == std::string_view::npos) return seg;
  // Decoding follows the split, so "/a%2Fb" is the single segment "a/b". A segment with a bad
  // escape is matched as it was sent.
  if (auto decoded = PathUnescape(seg)) {
    buf = std::move(*decoded);
    return buf;
  }
  return seg;
}

}  // namespace

struct ServeMux::Impl {
  std::vector<Pattern> patterns;
  // Parallel to patterns: one index serves both. A registration may move the elements, so a
  // handler pointer in a Route holds only until the next Handle call.
  std::vector<Handler> handlers;
  std::map<std::string, Node, std::less<>> by_method;
  Node any;
  // Subtree and "{$}" patterns by their first segment: bit d of a mask is set
  // when there is one of d segments. Those that begin with a wildcard are in
  // wild_first; those of 64 segments or more set deep_dirs.
  bySegment<uint64_t> dir_first;
  uint64_t generation = 0;
  uint64_t wild_first = 0;
  bool deep_dirs = false;

  void Insert(int idx) {
    const Pattern& p = patterns[idx];
    Node* n = p.method.empty() ? &any : &by_method[p.method];
    for (const auto& seg : p.segments) {
      std::unique_ptr<Node>* next;
      if (seg.multi) {
        next = &n->multi;
      } else if (seg.wild) {
        next = &n->wild;
      } else {
        next = &n->lit[seg.s];
      }
      if (!*next) *next = std::make_unique<Node>();
      n = next->get();
    }
    // Handle has refused equivalent patterns, so this overwrites no earlier index.
    n->pattern = idx;
    const Segment& last = p.last();
    if (last.multi || (!last.wild && last.s == "/")) {
      // The depth equals the number of slashes in the directory path served: "/a/b/" has the
      // segments a, b and multi, hence bit 3 under "a". Shifting a 64-bit value by 64 would be
      // undefined, so deeper patterns share one flag.
      size_t depth = p.segments.size();
      const Segment& first = p.segments.front();
      if (depth >= 64) {
        deep_dirs = true;
      } else if (first.wild) {
        wild_first |= uint64_t{1} << depth;
      } else {
        dir_first[first.s] |= uint64_t{1} << depth;
      }
    }
  }

  // Whether some pattern could serve path (which ends in "/") exactly: only a
  // subtree or a "{$}" pattern of as many segments as the path has slashes,
  // beginning as the path does. Nearly every path is spared the second match.
  bool MayServeDirectory(std::string_view path) const {
    size_t depth = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    if (depth >= 64) return deep_dirs;
    if ((wild_first >> depth) & 1) return true;
    std::string buf;
    std::string_view rest;
    auto it = dir_first.find(FirstSegment(path, buf, rest));
    return it != dir_first.end() && ((it->second >> depth) & 1) != 0;
  }

  // Literal children first, then a single wildcard, then the multi wildcard:
  // registration has ruled out ties, so the first match is the most specific.
  const Node* MatchPath(const Node* n, std::string_view path, std::vector<std::string>& vals) const {
    if (!n) return nullptr;
    // The path ends here, so a multi child is not tried: "/a" does not match the pattern "/a/",
    // and the redirect is left to Resolve.
    if (path.empty()) return n->pattern >= 0 ? n : nullptr;
    std::string buf;
    std::string_view rest;
    std::string_view seg = FirstSegment(path, buf, rest);
    if (auto it = n->lit.find(seg); it != n->lit.end()) {
      if (const Node* m = MatchPath(it->second.get(), rest, vals)) return m;
    }
    if (n->wild && seg != "/") {
      // A literal branch can fail deeper down: with "/a/b" and "/{x}/c", the request "/a/c" first
      // enters "a", then comes back and matches with x = "a". A wildcard branch that fails takes
      // its value back, so vals ends up with the values of the successful branch alone.
      vals.emplace_back(seg);
      if (const Node* m = MatchPath(n->wild.get(), rest, vals)) return m;
      vals.pop_back();
    }
    if (n->multi && n->multi->pattern >= 0) {
      // A named multi takes the whole rest as one value: "/files/a/b%20c" on "/files/{p...}" gives
      // "a/b c". The unnamed one of a trailing slash adds none, and Resolve skips it likewise when
      // pairing names with values.
      if (!patterns[n->multi->pattern].last().s.empty()) {
        vals.push_back(PathUnescape(path.substr(1)).value_or(std::string(path.substr(1))));
      }
      return n->multi.get();
    }
    return nullptr;
  }

  // Tries the method's own patterns, then GET's for HEAD, then those without a method. This order
  // cannot hide a narrower path in a later trie, because two such patterns overlap and the second
  // was refused.
  const Node* Match(std::string_view method, std::string_view path, std::vector<std::string>& vals) const {
    if (auto it = by_method.find(method); it != by_method.end()) {
      if (const Node* m = MatchPath(&it->second, path, vals)) return m;
      vals.clear();
    }
    if (method == "HEAD") {
      if (auto it = by_method.find("GET"); it != by_method.end()) {
        if (const Node* m = MatchPath(&it->second, path, vals)) return m;
        vals.clear();
      }
    }
    return MatchPath(&any, path, vals);
  }

  // The methods, other than method, whose own patterns serve path more
  // specifically than p, which serves every method: a path registered under
  // some methods is known to exist, so a pattern for any method that merely
  // covers it (the catch-all "/" above all) must not answer its other methods.
  std::set<std::string> MoreSpecificElsewhere(std::string_view method, std::string_view path, const Pattern& p) const {
    std::set<std::string> out;
    if (!p.method.empty()) return out;
    bool wild = std::any_of(p.segments.begin(), p.segments.end(), [](const Segment& s) { return s.wild; });
    if (!wild) return out;  // nothing is more specific than a literal path
    for (const auto& [m, node] : by_method) {
      if (m == method) continue;
      std::vector<std::string> ignored;
      const Node* q = MatchPath(&node, path, ignored);
      // With "POST /a" and "/" registered, a GET of "/a" yields POST here and so a 405. An equal
      // path is not enough: beside "POST /{x}", the pattern "/{x}" goes on serving GET.
      if (q && ComparePaths(patterns[q->pattern], p) == Rel::kMoreSpecific) {
        out.insert(m);
        if (m == "GET") out.insert("HEAD");
      }
    }
    return out;
  }

  // A multi pattern is exact only at its own root: "/a/" has two segments and fits the two slashes
  // of "/a/", but not "/a/b/" or "/a/b". Without a multi, a match is exact already. MatchPath
  // returns only nodes that hold a pattern, so the index is valid.
  bool ExactMatch(const Node* n, std::string_view path) const {
    if (!n) return false;
    const Pattern& p = patterns[n->pattern];
    if (!p.last().multi) return true;
    if (!path.empty() && path.back() != '/') return false;
    return p.segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

// Every change of every router takes a new number, so that a remembered
// look-up can tell whether it still holds.
std::atomic<uint64_t> g_generation{0};

// The last look-up of this thread. A request is looked up by the access
// layer and then again by the router itself, with the same method and path.
struct lastLookup {
  // Routers receive numbers from 1 upward, so an entry still at 0 is never taken for an answer.
  uint64_t generation = 0;
  std::string method, raw_path;
  ServeMux::Route route;
};
thread_local lastLookup t_last;

// A redirect's location keeps the request's query.
std::string withQuery(std::string location, std::string_view raw_query) {
  if (!raw_query.empty()) {
    location += '?';
    location += raw_query;
  }
  return location;
}

}  // namespace

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) { impl_->generation = ++g_generation; }
ServeMux::~ServeMux() = default;

// The checks come before the first change, so a refused pattern leaves the tables as they were. A
// pattern that is narrower than, wider than or disjoint from each one held is accepted.
Status ServeMux::Handle(std::string_view pattern, Handler h) {
  auto fail = [&](Error e) -> Status {
    if (!err_) err_ = e;
    return Fail(e);
  };
  auto p = ParsePattern(pattern);
  if (!p) return fail(Errorf("parsing {}: {}", Quote(pattern), p.error().message()));
  if (!h) return fail(Errorf("pattern {}: nil handler", Quote(pattern)));
  for (const auto& other : impl_->patterns) {
    Rel rel = Compare(*p, other);
    if (rel == Rel::kEquivalent) {
      return fail(Errorf("pattern {} conflicts with pattern {}: both match the same requests", Quote(pattern),
                         Quote(other.text)));
    }
    if (rel == Rel::kOverlaps) {
      return fail(Errorf("pattern {} conflicts with pattern {}: both match some requests and neither is more "
                         "specific",
                         Quote(pattern), Quote(other.text)));
    }
  }
  impl_->patterns.push_back(std::move(*p));
  impl_->handlers.push_back(std::move(h));
  impl_->Insert(static_cast<int>(impl_->patterns.size()) - 1);
  // Makes the answers that threads remember from this router stale.
  impl_->generation = ++g_generation;
  return Ok();
}

std::vector<std::string> ServeMux::Patterns() const {
  std::vector<std::string> out;
  out.reserve(impl_->patterns.size());
  for (const auto& p : impl_->patterns) out.push_back(p.text);
  return out;
}

ServeMux::Route ServeMux::Lookup(std::string_view method, std::string_view raw_path,
                                 std::string_view raw_query) const {
  // A copy, so that the query goes into this answer only and the remembered one still fits the
  // same path with another query.
  Route r = Recall(method, raw_path);
  if (r.status == 301) r.location = withQuery(std::move(r.location), raw_query);
  return r;
}

const ServeMux::Route& ServeMux::Recall(std::string_view method, std::string_view raw_path) const {
  lastLookup& last = t_last;
  if (last.generation == impl_->generation && last.raw_path == raw_path && last.method == method) return last.route;
  // Resolved before anything is overwritten: method and raw_path may be the remembered ones.
  Route r = Resolve(method, raw_path);
  last.generation = impl_->generation;
  last.method = method;
  last.raw_path = raw_path;
  last.route = std::move(r);
  return last.route;
}

ServeMux::Route ServeMux::Resolve(std::string_view method, std::string_view raw_path) const {
  Route r;
  std::vector<std::string> vals;
  const Node* n = impl_->Match(method, raw_path, vals);
  // Tried even when a wider pattern matched: with "/" and "/x/" registered, "/x" is redirected to
  // "/x/" and not served by "/". A path that is matched exactly is left alone.
  if (!impl_->ExactMatch(n, raw_path) && (raw_path.empty() || raw_path.back() != '/')) {
    std::string heap;
    std::array<char, 256> local;
    std::string_view with_slash;
    // The strict comparison leaves room for the slash: 255 bytes and the slash just fill the
    // array.
    if (raw_path.size() < local.size()) {
      std::copy(raw_path.begin(), raw_path.end(), local.begin());
      local[raw_path.size()] = '/';
      with_slash = std::string_view(local.data(), raw_path.size() + 1);
    } else {
      heap = std::string(raw_path) + "/";
      with_slash = heap;
    }
    std::vector<std::string> ignored;
    const Node* n2 = impl_->MayServeDirectory(with_slash) ? impl_->Match(method, with_slash, ignored) : nullptr;
    if (impl_->ExactMatch(n2, with_slash)) {
      r.status = 301;
      r.pattern = impl_->patterns[n2->pattern].text;
      r.location = std::string(with_slash);
      return r;
    }
  }
  auto answer405 = [&r](const std::set<std::string>& allowed) {
    r.status = 405;
    for (const auto& m : allowed) {
      if (!r.allow.empty()) r.allow += ", ";
      r.allow += m;
    }
  };
  if (n) {
    const Pattern& p = impl_->patterns[n->pattern];
    if (auto elsewhere = impl_->MoreSpecificElsewhere(method, raw_path, p); !elsewhere.empty()) {
      answer405(elsewhere);
      return r;
    }
    r.status = 200;
    r.handler = &impl_->handlers[n->pattern];
    r.index = n->pattern;
    r.pattern = p.text;
    // vals holds one value for each named wildcard, in pattern order, so a single counter pairs
    // them with the segments.
    size_t v = 0;
    for (const auto& seg : p.segments) {
      if (seg.wild && !seg.s.empty() && v < vals.size()) r.values.emplace_back(seg.s, std::move(vals[v++]));
    }
    return r;
  }
  // Nothing serves this method, so the path is tried under each method that has patterns. A hit
  // means 405; none leaves r at its default of 404.
  std::set<std::string> allowed;
  for (const auto& [m, node] : impl_->by_method) {
    std::vector<std::string> ignored;
    if (impl_->MatchPath(&node, raw_path, ignored)) {
      allowed.insert(m);
      if (m == "GET") allowed.insert("HEAD");
    }
  }
  if (!allowed.empty()) answer405(allowed);
  return r;
}

ServeMux::Route ServeMux::Match(const Request& r) const { return Lookup(r.method(), r.raw_path(), r.raw_query()); }

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  // The remembered route is read before anything that may look up again (the
  // handler, above all) replaces it.
  const Route& rt = Recall(r.method(), r.raw_path());
  switch (rt.status) {
    case 200: {
      // The handler lives in the router's own table, not in the remembered route, so it stays
      // valid if it looks up another route while running.
      const Handler& h = *rt.handler;
      r.SetPattern(rt.pattern);
      for (const auto& [k, v] : rt.values) r.SetPathValue(k, v);
      h(w, r);
      return;
    }
    case 301:
      // The remembered location carries no query, so it is added for each request.
      Redirect(w, r, withQuery(rt.location, r.raw_query()), 301);
      return;
    case 405:
      w.header().Set("Allow", rt.allow);
      PlainError(w, "Method Not Allowed", 405);
      return;
    default:
      NotFound(w, r);
  }
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

// Registers in table order and stops at the first refusal; the router built so far is then dropped
// and only the error returned.
Result<std::shared_ptr<ServeMux>> NewServeMux(std::vector<MuxRoute> routes) {
  auto mux = std::make_shared<ServeMux>();
  for (auto& route : routes) {
    if (auto st = mux->Handle(route.pattern, std::move(route.handler)); !st) return Fail(st.error());
  }
  return mux;
}

}  // namespace cv::http
