#include <HttpTools/elasticsearch/ElasticConnectionParameters.h>

#include <HttpTools/elasticsearch/BulkIndexer.h>
#include <HttpTools/elasticsearch/DocumentGetter.h>
#include <HttpTools/elasticsearch/ElasticSearch.h>

#include "EsFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace qz::elasticsearch;

namespace {

class AuthTest : public EsFixture {
protected:
  // Bulk, search and mget through `params`: "" when all three work, else the first error.
  std::string useAll(const ElasticConnectionParameters& params) {
    std::string error;
    BulkIndexer indexer(pool, params, 1);
    indexer.indexJson("docs", "a", R"({"n":1})");
    if (!indexer.flush(&error))
      return "bulk: " + error;
    size_t hits = 0;
    if (!FetchSearchResults(
            connection, params, "docs", "", [&](SearchHit&) { return ++hits > 0; }, 10, &error, nullptr))
      return "search: " + error;
    DocumentGetter getter(pool, params, "docs", 1);
    size_t docs = 0;
    if (!getter.get(
            {"a"}, [&](const std::string&, qz::qzVariant&) { ++docs; }, nullptr, &error, nullptr))
      return "mget: " + error;
    return hits == 1 && docs == 1 ? "" : "hits " + std::to_string(hits) + ", docs " + std::to_string(docs);
  }

  void require(const std::string& header) {
    auto f = emulator.faults();
    f.requireHeader = header;
    emulator.setFaults(f);
  }
};

TEST_F(AuthTest, SecretsStayOutOfErrorsAndLogs) {
  require("Authorization: ApiKey other");
  qztest::LogCapture log;
  ElasticConnectionParameters params(qz::Url("http://user:pa55word@127.0.0.1:" + std::to_string(emulator.port())));
  params.apiKey = "c2VjcmV0LWtleQ==";
  params.extraHeaders = {"X-Token: t0ken"};
  const std::string error = useAll(params);
  EXPECT_NE(error.find("HTTP 401"), std::string::npos) << error;
  for (const std::string secret : {"pa55word", "c2VjcmV0LWtleQ==", "t0ken"}) {
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
    EXPECT_EQ(log.dump().find(secret), std::string::npos) << log.dump();
  }
}

} // namespace
