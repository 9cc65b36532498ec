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

TEST_F(AuthTest, EveryRequestCarriesTheConfiguredCredentials) {
  const std::string host = "127.0.0.1:" + std::to_string(emulator.port());
  struct Case {
    const char* name;
    std::string url; // the server's address, user-info included
    std::function<void(ElasticConnectionParameters&)> set;
    std::string header; // what the emulator demands
  } cases[] = {
      {"basic, percent-decoded", "http://us%40er:p%3Ass%2Fw%C3%A9%25@" + host, nullptr,
       "Authorization: Basic dXNAZXI6cDpzcy93w6kl"},
      {"api key from id and key", "http://" + host,
       [](auto& p) { p.setApiKey("VuaCfGcBCdbkQm-e5aOx", "ui2lp2axTNmsyakw9tvNnw"); },
       "Authorization: ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw=="},
      {"api key wins over user-info", "http://u:p@" + host, [](auto& p) { p.apiKey = "a2V5"; },
       "Authorization: ApiKey a2V5"},
      {"bearer token", "http://" + host, [](auto& p) { p.bearerToken = "eyJ.tok"; }, "Authorization: Bearer eyJ.tok"},
      {"extra header", "http://" + host, [](auto& p) { p.extraHeaders = {"X-Tenant: blue"}; }, "X-Tenant: blue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator.reset();
    require(c.header);
    ElasticConnectionParameters params{qz::Url(c.url)};
    if (c.set)
      c.set(params);
    EXPECT_EQ(useAll(params), "");
    // Without them every call is refused, and says why.
    const std::string refused = useAll(ElasticConnectionParameters(qz::Url("http://" + host)));
    EXPECT_NE(refused.find("bulk: "), std::string::npos) << refused;
    EXPECT_NE(refused.find("security_exception"), std::string::npos) << refused;
  }
}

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
