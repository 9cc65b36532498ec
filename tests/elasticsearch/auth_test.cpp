#include <HttpTools/elasticsearch/ElasticConnectionParameters.h>

#include <HttpTools/elasticsearch/BulkIndexer.h>
#include <HttpTools/elasticsearch/DocumentGetter.h>
#include <HttpTools/elasticsearch/ElasticSearch.h>

#include "EsFixture.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace qz::elasticsearch;

namespace {

using AuthTest = EsFixture;

// Refused credentials: bulk, search and mget each fail, and no secret shows in their errors or in
// the log.
TEST_F(AuthTest, SecretsStayOutOfErrorsAndLogs) {
  auto f = emulator.faults();
  f.requireHeader = "Authorization: ApiKey other";
  emulator.setFaults(f);
  qztest::LogCapture log;
  ElasticConnectionParameters params(qz::Url("http://user:pa55word@127.0.0.1:" + std::to_string(emulator.port())));
  params.apiKey = "c2VjcmV0LWtleQ==";
  params.extraHeaders = {"X-Token: t0ken"};
  std::string errors, error;
  BulkIndexer indexer(pool, params, 1);
  indexer.indexJson("docs", "a", R"({"n":1})");
  EXPECT_FALSE(indexer.flush(&error));
  errors += error + "\n";
  EXPECT_FALSE(FetchSearchResults(
      connection, params, "docs", "", [](SearchHit&) { return true; }, 10, &error, nullptr));
  errors += error + "\n";
  DocumentGetter getter(pool, params, "docs", 1);
  EXPECT_FALSE(getter.get(
      {"a"}, [](const std::string&, qz::qzVariant&) {}, nullptr, &error, nullptr));
  errors += error;
  const std::string refused = "security_exception: missing authentication credentials for REST request ";
  EXPECT_EQ(errors, "1 bulk item(s) failed; first: docs/a: 401 " + refused +
                        "[/_bulk] (HTTP 401)\ncannot open a point in time on docs: " + refused +
                        "[/docs/_pit] (HTTP 401)\n_mget on docs failed: " + refused + "[/docs/_mget] (HTTP 401)");
  for (const std::string secret : {"pa55word", "c2VjcmV0LWtleQ==", "t0ken"}) {
    EXPECT_EQ(errors.find(secret), std::string::npos) << errors;
    EXPECT_EQ(log.dump().find(secret), std::string::npos) << log.dump();
  }
}

} // namespace
