#include <HttpTools/elasticsearch/BulkIndexer.h>
#include <HttpTools/elasticsearch/DocumentGetter.h>
#include <HttpTools/elasticsearch/ElasticSearch.h>

#include <HttpTools/elasticsearch/ResponseItemCutter_p.h>

#include "EsFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

using namespace qz::elasticsearch;

namespace {

class SearchTest : public EsFixture {
protected:
  // `count` documents {"n":i,"group":i%7,"t":text with the bytes the cutter reacts to}.
  void seed(int count) {
    std::string ndjson, answer;
    for (int i = 0; i < count; ++i)
      ndjson += R"({"index":{"_index":"docs","_id":"doc-)" + std::to_string(i) + "\"}}\n{\"n\":" + std::to_string(i) +
                R"(,"group":)" + std::to_string(i % 7) + R"(,"t":"}{ ][ \"q\" \\ )" + std::to_string(i) + "\"}\n";
    ASSERT_EQ(call("POST", "/_bulk", ndjson, &answer), 200);
    ASSERT_NE(answer.find(R"("errors":false)"), std::string::npos) << answer.substr(0, 300);
  }
  bool fetch(const std::string& query, unsigned pageSize, const std::function<bool(SearchHit&)>& onHit,
             const bool* cancel = nullptr) {
    options.pageSize = pageSize;
    return FetchSearchResults(connection, server, "docs", query, onHit, options, &error, cancel);
  }
  size_t open() { return emulator.stats().openPits + emulator.stats().openScrolls; }
  bool get(const ElasticConnectionParameters& params, const char* index, const bool* cancel = nullptr) {
    DocumentGetter getter(pool, params, index, 2);
    return getter.get(
        {"doc-1", "doc-2", "doc-3"}, [](const std::string&, qz::qzVariant&) {}, nullptr, &error, cancel);
  }
  static bool all(SearchHit&) { return true; }
  static bool allSliced(SearchHit&, unsigned) { return true; }

  std::string error;
  SearchOptions options;
};

// Every hit once and in order, through point in time and through scroll; slices of one point in
// time, or one scroll each, share the documents out; the query, the sort and the source filters are
// kept from page to page.
TEST_F(SearchTest, PagedAndSlicedFetchesGiveEveryDocumentOnceKeepingQuerySortAndSourceFilters) {
  seed(10000);
  for (const bool withPit : {true, false}) {
    SCOPED_TRACE(withPit ? "point in time" : "scroll");
    inject([&](auto& f) { f.noPit = !withPit; });
    int64_t lastN = -1;
    bool intact = true;
    options.sourceIncludes = options.sourceExcludes = {};
    ASSERT_TRUE(fetch("", 777, [&](SearchHit& hit) {
      const int64_t n = hit.source.toMap().at("n").toInt64();
      intact = intact && n == ++lastN && hit.id == "doc-" + std::to_string(n) && hit.index == "docs" &&
               hit.source.toMap().at("t").toString() == "}{ ][ \"q\" \\ " + std::to_string(n);
      return true;
    })) << error;
    EXPECT_EQ(std::tuple(lastN, intact, open()), std::tuple(9999, true, 0u));

    for (const unsigned slices : {1u, 4u}) {
      std::mutex mutex;
      std::map<std::string, int> times;
      options.pageSize = 97;
      ASSERT_TRUE(FetchSlicedSearchResults(
          pool, server, "docs", R"({"query":{"range":{"n":{"gte":8600}}}})",
          [&](SearchHit& hit, unsigned) {
            std::lock_guard<std::mutex> lock(mutex);
            ++times[hit.id];
            return hit.source.toMap().at("n").toInt64() >= 8600;
          },
          slices, options, &error, nullptr))
          << error;
      const auto twice = std::count_if(times.begin(), times.end(), [](const auto& t) { return t.second != 1; });
      EXPECT_EQ(std::tuple(times.size(), twice, open()), std::tuple(1400u, 0, 0u)) << slices << " slice(s)";
    }

    options.sourceIncludes = {"n", "g*"};
    options.sourceExcludes = {"group"};
    int64_t next = 9999; // the largest n of group 3, then down by 7
    ASSERT_TRUE(fetch(R"({"query":{"term":{"group":3}},"sort":[{"n":"desc"}]})", 100, [&](SearchHit& hit) {
      intact = intact && hit.source.toMap().at("n").toInt64() == next && hit.source.toMap().size() == 1u &&
               hit.sort.isList();
      next -= 7;
      return true;
    })) << error;
    EXPECT_EQ(std::tuple(next, intact), std::tuple(3 - 7, true));
    // One point in time per fetch, or one scroll per fetch and per slice.
    const auto s = emulator.stats();
    EXPECT_EQ(withPit ? s.pitsOpened : s.scrollsOpened, withPit ? 4u : 7u);
  }
  EXPECT_FALSE(FetchSlicedSearchResults(pool, server, "docs", "", allSliced, 1025, options, &error, nullptr));
  EXPECT_EQ(error, "at most 1024 slices");
}

// Every way a fetch can end early closes what it opened; a partial page gives none of its hits.
TEST_F(SearchTest, PitAndScrollAreClosedAfterErrorCancelStopPartialAnswerAndStall) {
  seed(300);
  enum Ending { PageError, CutBody, Cancel, Stop, Partial, PartialAllowed };
  const char* expected[] = {"all shards failed",
                            "failed",
                            "cancelled",
                            "stopped by the hit function",
                            "partial results from docs: the search timed out; 1 of 2 shard(s) failed",
                            ""};
  for (const bool withPit : {true, false})
    for (const Ending ending : {PageError, CutBody, Cancel, Stop, Partial, PartialAllowed}) {
      SCOPED_TRACE(std::string(withPit ? "pit " : "scroll ") + std::to_string(int(ending)));
      inject([&](auto& f) { f.noPit = !withPit; });
      bool cancel = false;
      size_t seen = 0;
      options.allowPartialResults = ending == PartialAllowed;
      const bool ok = fetch(
          "", 50,
          [&](SearchHit&) {
            if (++seen == 60)
              inject([&](auto& f) {
                f.failSearchPages = ending == PageError;
                f.cutSearchAfter = ending == CutBody ? 300 : 0;
                f.partialSearchPages = ending >= Partial;
              });
            cancel = cancel || (seen == 75 && ending == Cancel);
            return !(seen == 75 && ending == Stop);
          },
          &cancel);
      EXPECT_EQ(ok, ending == PartialAllowed);
      EXPECT_NE(error.find(expected[ending]), std::string::npos) << error;
      EXPECT_TRUE(ending < Partial ? seen <= 100u : seen == (ending == Partial ? 100u : 300u)) << seen;
      EXPECT_EQ(open(), 0u);
    }

  // The caller's cancel, or a failed page in one slice, ends a fetch (and every slice) stalled on its answer.
  options.allowPartialResults = false;
  emulator.setFaults({}); // with a point in time again
  for (const auto& [slices, cancelled] : {std::pair{1u, true}, {2u, false}, {2u, true}}) {
    SCOPED_TRACE(std::to_string(slices) + (cancelled ? " cancelled" : " failed"));
    inject([&, cancelled = cancelled](auto& f) { f.stallSearchMs = 20000, f.failSearchPages = !cancelled; });
    bool cancel = false;
    const size_t base = emulator.stats().searchRequests;
    std::thread canceller([&, cancelled = cancelled, slices = slices] { // once the stalled pages are on their way
      eventually([&] { return !cancelled || emulator.stats().searchRequests >= base + slices; });
      std::atomic_ref<bool>(cancel).store(cancelled);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FetchSlicedSearchResults(pool, server, "docs", "", allSliced, slices, options, &error, &cancel));
    canceller.join();
    EXPECT_NE(error.find(cancelled ? "cancelled" : "all shards failed"), std::string::npos) << error;
    // Well before the stalled answer's 20 s, with room for a loaded machine under sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(open(), 0u);
  }
}

TEST_F(SearchTest, BadQueryMissingIndexForeignServerPagesThatDoNotAdvanceAndFailedGets) {
  seed(3);
  for (const auto& [index, query, message] : {std::tuple{"docs", "[1,2]", "not a JSON object"},
                                              {"docs", R"({"query":{"nonsense":{}}})", "unknown query"},
                                              {"nope", "", "index_not_found_exception"}}) {
    EXPECT_FALSE(FetchSearchResults(connection, server, index, query, all, 10, &error, nullptr));
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }

  // An answer without the product header is read, and said once.
  qztest::LogCapture log;
  inject([](auto& f) { f.noProductHeader = true; });
  size_t hits = 0;
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(fetch("", 10, [&](SearchHit&) { return ++hits > 0; })) << error;
  const std::string said = log.dump(), header = "X-Elastic-Product";
  EXPECT_EQ(std::tuple(hits, said.find(header) != std::string::npos, said.find(header) == said.rfind(header)),
            std::tuple(6u, true, true))
      << said;

  // A server that ignores search_after sends the first page again and again.
  inject([](auto& f) { f.noProductHeader = false, f.ignoreSearchAfter = true; });
  hits = 0;
  EXPECT_FALSE(fetch("", 2, [&](SearchHit&) { return ++hits > 0; }));
  EXPECT_NE(error.find("did not advance"), std::string::npos) << error;
  EXPECT_EQ(std::tuple(hits, open()), std::tuple(4u, 0u));

  // _mget: a missing index, a 503, an answer that leaves an id out and the caller's cancel, in that
  // order, each fail the call.
  const bool cancel = true;
  const char* getErrors[] = {"index_not_found_exception", "503", "answered 2 of 3 ids", "cancelled"};
  for (int i = 0; i < 4; ++i) {
    inject([&](auto& f) { f.unavailable = i == 1, f.mgetDropLast = i == 2; });
    EXPECT_FALSE(get(server, i ? "docs" : "nope", i == 3 ? &cancel : nullptr));
    EXPECT_NE(error.find(getErrors[i]), std::string::npos) << error;
  }
}

// Refused credentials: bulk, search and mget each fail, and no secret shows in their errors or in
// the log.
TEST_F(SearchTest, SecretsStayOutOfErrorsAndLogs) {
  inject([](auto& f) { f.requireHeader = "Authorization: ApiKey other"; });
  qztest::LogCapture log;
  ElasticConnectionParameters params(qz::Url("http://user:pa55word@127.0.0.1:" + std::to_string(emulator.port())));
  params.apiKey = "c2VjcmV0LWtleQ==";
  params.extraHeaders = {"X-Token: t0ken"};
  BulkIndexer indexer(pool, params, 1);
  indexer.indexJson("docs", "doc-1", R"({"n":1})");
  EXPECT_FALSE(indexer.flush(&error));
  std::string errors = error + "\n";
  EXPECT_FALSE(FetchSearchResults(connection, params, "docs", "", all, 10, &error, nullptr));
  errors += error + "\n";
  EXPECT_FALSE(get(params, "docs"));
  // Each error names the request refused, and why.
  for (const char* what :
       {"docs/doc-1: 401 security_exception", "[/docs/_pit] (HTTP 401)\n_mget on docs failed: security_exception"})
    EXPECT_NE((errors + error).find(what), std::string::npos) << errors << error;
  for (const std::string secret : {"pa55word", "c2VjcmV0LWtleQ==", "t0ken"})
    EXPECT_EQ((errors + error + log.dump()).find(secret), std::string::npos) << secret;
}

// Documents by id, through _mget in batches over four threads: missing ids listed in order.
TEST_F(SearchTest, GetterFindsDocumentsOverThreadsAndListsMissingInOrder) {
  seed(2500);
  std::vector<std::string> ids, missing, expectedMissing;
  for (int i = 0; i <= 3000; ++i) {
    ids.push_back(i < 3000 ? "doc-" + std::to_string(i * 7 % 3000) : "odd \"id\"/with?chars"); // shuffled
    if (i == 3000 || i * 7 % 3000 >= 2500)
      expectedMissing.push_back(ids.back());
  }
  DocumentGetter getter(pool, server, "docs", 4);
  getter.setBatchSize(97);
  std::map<std::string, int64_t> got;
  ASSERT_TRUE(getter.get(
      ids, [&](const std::string& id, qz::qzVariant& source) { got[id] = source.toMap().at("n").toInt64(); }, &missing,
      &error, nullptr))
      << error;
  const auto wrong =
      std::count_if(got.begin(), got.end(), [](auto& g) { return g.first != "doc-" + std::to_string(g.second); });
  EXPECT_EQ(std::tuple(missing == expectedMissing, got.size(), wrong, emulator.stats().mgetRequests),
            std::tuple(true, 2500u, 0, 31u));
}

// The cutter the search pages go through, on text made by hand.

// What a cut gave: its items one per line, then the ids and the errors flag it read, and whether
// every chunk was taken and the text ended where the answer does.
std::string cutInChunks(const std::string& outer, const std::string& inner, const std::string& text,
                        const std::vector<size_t>& splits) {
  std::string out;
  ResponseItemCutter cutter(outer, inner, [&](const char* t, size_t n) {
    out.append(t, n) += "\n";
    return true;
  });
  bool fed = true;
  for (size_t i = 0, at = 0; i <= splits.size() && fed; ++i) {
    const size_t end = i < splits.size() ? splits[i] : text.size();
    fed = cutter.feed(text.data() + at, end - at);
    at = end;
  }
  return out + "pit " + cutter.pitId() + ", scroll " + cutter.scrollId() + ", errors " +
         std::to_string(cutter.errors()) + (fed ? "" : ", refused") + (cutter.complete() ? "" : ", incomplete");
}

TEST(ResponseItemCutter, EveryChunkSplitCutsTheSameItemsAndRefusesTheSameNesting) {
  // Hits whose strings hold the bytes the cutter reacts to, and decoys: members named "hits" at
  // other depths, and a "hits" array inside a hit's source.
  const std::string
      h1 = R"({"_index":"i","_id":"1","_score":null,"_source":{"t":"}{ ][ \"quoted\" \\"},"sort":[0]})",
      h2 = R"({"_index":"i","_id":"2\"}","_score":1.5,"_source":{"hits":{"hits":[{"x":"]"}]}},"sort":["\\",1]})",
      h3 = R"({"_index":"i","_id":"3","_source":{"a":[[{}],{"b":"\\\\\""}],"c":"hits"}})";
  const std::string hits = h1 + "\n" + h2 + "\n" + h3, none = "pit , scroll , errors -1",
                    incomplete = none + ", incomplete", malformed = none + ", refused, incomplete";
  const std::string bulk[] = {R"({"index":{"_id":"1","status":201}})",
                              R"({"delete":{"_id":"2","status":429,"error":{"type":"x","reason":"[items] {"}}})"};
  const struct {
    const char* name;
    std::string outer, inner, text, cut;
  } cases[] = {
      {"pit search", "hits", "hits",
       R"({"pit_id":"P+/=x\"","took":3,"timed_out":false,"_shards":{"total":1,"failures":[{"hits":"{"}]},)"
       R"("hits":{"total":{"value":3,"relation":"hits"},"max_score":null,"hits":[)" +
           h1 + "," + h2 + "," + h3 + R"(]},"aggregations":{"hits":{"hits":[{"decoy":1}]}}})",
       hits + "\npit P+/=x\", scroll , errors -1"},
      {"pretty scroll", "hits", "hits",
       "{\n  \"_scroll_id\" : \"S1==\",\n  \"hits\" : {\n    \"hits\" : [\n      " + h1 + ",\n      " + h2 +
           ",\n      " + h3 + "\n    ]\n  }\n}\n",
       hits + "\npit , scroll S1==, errors -1"},
      {"empty page", "hits", "hits", R"({"hits":{"total":{"value":0},"hits":[]}})", none},
      {"bulk items", "items", "", R"({"took":5,"errors":true,"items":[)" + bulk[0] + "," + bulk[1] + "]}",
       bulk[0] + "\n" + bulk[1] + "\npit , scroll , errors 1"},
      // Malformed nesting is refused, or leaves the cut incomplete.
      {"one brace too many", "hits", "hits", R"({"hits":{"hits":[{"a":1}]}}})", "{\"a\":1}\n" + malformed},
      {"bracket closes an object", "hits", "hits", R"({"hits":{"hits":[{"a":1}]]})", "{\"a\":1}\n" + malformed},
      {"cut short", "hits", "hits", R"({"hits":{"hits":[{"a":1})", "{\"a\":1}\n" + incomplete},
      {"string never closed", "hits", "hits", R"({"hits":{"hits":[{"a":"1}]}})", incomplete},
      {"two values", "hits", "hits", R"({"a":1}{"b":2})", malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> everyByte;
    for (size_t split = 0; split <= c.text.size(); ++split) {
      ASSERT_EQ(cutInChunks(c.outer, c.inner, c.text, {split}), c.cut) << "split at " << split;
      if (split > 0 && split < c.text.size())
        everyByte.push_back(split);
    }
    EXPECT_EQ(cutInChunks(c.outer, c.inner, c.text, everyByte), c.cut);
  }
}

} // namespace

// A path before the index stays; an id is one segment, whatever it holds.
TEST(ElasticConnectionParameters, IndexAndDocumentUrls) {
  ElasticConnectionParameters params;
  std::string index;
  ASSERT_TRUE(ElasticConnectionParameters::BuildFromIndexUrl(&params, &index, "http://u:p@h/pre/fix/orders"));
  EXPECT_EQ(params.toDocumentUrl(index, "a/b c", {}).toEncodedUrl(), "http://u:p@h/pre/fix/orders/_doc/a%2Fb%20c");
}
