#include "routing/keywords.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace tollmark::routing_detail {
namespace {

// Blanks at the end of a keyword belong to it.
constexpr std::string_view kShell[] = {
    "list the", "show files", "ls ",      "dir ",      "find ",     "grep ",  "count files", "how many",
    "search for", "look for", "run ",     "execute ", "build",     "compile", "test"};
constexpr std::string_view kMeta[] = {"who are you", "what are you",      "about you",
                                      "your name",   "your capabilities", "limitations"};
constexpr std::string_view kSimpleCode[] = {"fix ",      "error in",  "syntax",    "regex",
                                            "how do i ", "what is the ", "what does", "help me ",
                                            "one-liner", "shorten",   "simplify"};
constexpr std::string_view kDebug[] = {"error",     "exception",   "stack trace", "crash", "bug",
                                       "failed to", "not working", "why is it",   "debug"};
constexpr std::string_view kVision[] = {"screenshot", "image",       "picture",     "photo",
                                        "diagram",    "look at this", "see attached", "see the"};
constexpr std::string_view kReview[] = {"review",  "audit",  "security", "performance",
                                        "analyze", "check ", "assess",   "evaluate"};
constexpr std::string_view kArchitecture[] = {"design",      "refactor",    "architecture",
                                              "improve",     "restructure", "pattern",
                                              "new feature", "implement",   "plan "};
constexpr std::string_view kExploration[] = {"how does",   "how does this work", "where is",
                                             "find where", "understand",         "explain",
                                             "document",   "show me the"};

// Intent values as declared by tollmark::Intent.
constexpr std::uint8_t kShellIntent = 0, kSimpleCodeIntent = 1, kDebugIntent = 2, kArchitectureIntent = 3,
                       kExplorationIntent = 4, kReviewIntent = 5, kMetaIntent = 6, kVisionIntent = 7;

constexpr KeywordList kLists[] = {
    {kShellIntent, 0.8f, "Matched shell-related keywords", kShell},
    {kMetaIntent, 0.9f, "Matched meta-question keywords", kMeta},
    {kSimpleCodeIntent, 0.7f, "Matched simple code keywords", kSimpleCode},
    {kDebugIntent, 0.75f, "Matched debug/error keywords", kDebug},
    {kVisionIntent, 0.8f, "Matched vision-related keywords", kVision},
    {kReviewIntent, 0.7f, "Matched review/analysis keywords", kReview},
    {kArchitectureIntent, 0.7f, "Matched architecture/design keywords", kArchitecture},
    {kExplorationIntent, 0.7f, "Matched exploration/understanding keywords", kExploration},
};

// Every window of four bytes is hashed into a 2^16-bit filter that holds the
// four-byte prefixes of the keywords (three-byte keywords under every possible
// fourth byte). A set bit leads to the bucket's candidates, which are checked
// in full. Keywords are at least three bytes long.
constexpr unsigned kHashBits = 16;
constexpr std::uint32_t kBuckets = 1u << kHashBits;

inline std::uint32_t window_hash(std::uint32_t w) noexcept { return (w * 0xC2B2AE35u) >> (32 - kHashBits); }

inline std::uint32_t load4(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

struct Candidate {
  std::uint32_t prefix;  // first bytes of the keyword, as loaded by load4
  std::uint32_t mask;    // which bytes of the window the prefix covers
  std::uint8_t list;
  std::string_view keyword;
};

class Scanner {
 public:
  Scanner() {
    struct Pending {
      std::uint32_t bucket;
      Candidate c;
    };
    std::vector<Pending> pending;
    for (std::size_t l = 0; l < std::size(kLists); ++l) {
      for (std::string_view k : kLists[l].keywords) {
        char head[4] = {0, 0, 0, 0};
        std::memcpy(head, k.data(), std::min<std::size_t>(4, k.size()));
        Candidate c{load4(head), 0xFFFFFFFFu, static_cast<std::uint8_t>(l), k};
        if (k.size() >= 4) {
          pending.push_back({window_hash(c.prefix), c});
        } else {
          // Three bytes: any fourth byte may follow.
          const char three[4] = {'\xff', '\xff', '\xff', 0};
          c.mask = load4(three);
          for (unsigned b = 0; b < 256; ++b) {
            head[3] = static_cast<char>(b);
            pending.push_back({window_hash(load4(head)), c});
          }
        }
      }
    }
    // Per bucket: candidates by list, then in list order, without repeats.
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
      return a.bucket != b.bucket ? a.bucket < b.bucket : a.c.list < b.c.list;
    });
    pending.erase(std::unique(pending.begin(), pending.end(),
                              [](const Pending& a, const Pending& b) {
                                return a.bucket == b.bucket && a.c.keyword.data() == b.c.keyword.data();
                              }),
                  pending.end());
    offsets_.assign(kBuckets + 1, 0);
    for (const auto& p : pending) {
      filter_[p.bucket >> 6] |= std::uint64_t{1} << (p.bucket & 63);
      ++offsets_[p.bucket + 1];
    }
    for (std::uint32_t b = 0; b < kBuckets; ++b) offsets_[b + 1] += offsets_[b];
    candidates_.reserve(pending.size());
    for (const auto& p : pending) candidates_.push_back(p.c);
  }

  int scan(std::string_view text) const {
    const char* p = text.data();
    const std::size_t n = text.size();
    int best = static_cast<int>(std::size(kLists));
    std::size_t i = 0;
    for (; i + 4 <= n; ++i) {
      const std::uint32_t w = load4(p + i);
      const std::uint32_t h = window_hash(w);
      if ((filter_[h >> 6] >> (h & 63)) & 1u) {
        if (check(text, i, w, h, best) && best == 0) return 0;
      }
    }
    // The last windows run past the end; pad them with NUL, which no keyword holds.
    for (; i < n; ++i) {
      char tail[4] = {0, 0, 0, 0};
      std::memcpy(tail, p + i, n - i);
      const std::uint32_t w = load4(tail);
      const std::uint32_t h = window_hash(w);
      if ((filter_[h >> 6] >> (h & 63)) & 1u) {
        if (check(text, i, w, h, best) && best == 0) return 0;
      }
    }
    return best == static_cast<int>(std::size(kLists)) ? -1 : best;
  }

 private:
  // Checks the candidates of bucket h at position i; lowers `best` on a match
  // of a better list and then returns true.
  bool check(std::string_view text, std::size_t i, std::uint32_t w, std::uint32_t h, int& best) const {
    for (std::uint32_t k = offsets_[h]; k < offsets_[h + 1]; ++k) {
      const Candidate& c = candidates_[k];
      if (c.list >= best) break;
      if ((w & c.mask) != c.prefix) continue;
      if (text.size() - i < c.keyword.size()) continue;
      if (std::memcmp(text.data() + i, c.keyword.data(), c.keyword.size()) != 0) continue;
      best = c.list;
      return true;
    }
    return false;
  }

  std::array<std::uint64_t, kBuckets / 64> filter_{};
  std::vector<std::uint32_t> offsets_;
  std::vector<Candidate> candidates_;
};

const Scanner& scanner() {
  static const Scanner s;
  return s;
}

}  // namespace

std::span<const KeywordList> keyword_lists() noexcept { return kLists; }

int first_matching_list(std::string_view lowered) { return scanner().scan(lowered); }

}  // namespace tollmark::routing_detail
