// Both ends as users deploy them: credentials in the URLs and headers per side reach CouchDB and
// Elasticsearch without showing in the output.
#include "RiverFixture.h"
#include "support/TestHttpServer.h"

using namespace rivertest;

namespace {

#ifdef HTTPTOOLS_CLI

constexpr const char* kCouchBasic = "Authorization: Basic Y291QGNoOnBAc3M6dyVyZA=="; // cou@ch:p@ss:w%rd
constexpr const char* kElasticBasic = "Authorization: Basic ZXM6czM6Y3JAdCU=";       // es:s3:cr@t%

using RiverEndpointsCli = RiverTest;

TEST_F(RiverEndpointsCli, HeadersAndCredentialsReachBothSidesAndStayHidden) {
  load(0, 50);
  // pouchdb-server behind a gate that answers 401 unless each header comes once with its value.
  qztest::TestHttpServer gate;
  gate.route("*", ".*", [this](const httplib::Request& req, httplib::Response& res) {
    auto once = [&](const char* name, const std::string& value) {
      return req.get_header_value_count(name) == 1 && req.get_header_value(name) == value;
    };
    if (once("Authorization", std::string(kCouchBasic).substr(15)) && once("X-Couch-Tenant", "blue-5ecret"))
      return toCouch(req, res, req.target, req.method);
    res.status = 401;
    res.set_content(R"({"error":"unauthorized","reason":"Name or password is incorrect."})", "application/json");
  });
  ASSERT_TRUE(gate.start()) << gate.lastError();
  elastic.setFaults({.requireHeader = std::string(kElasticBasic) + "\nX-Es-Tenant: green-5ecret\nX-Es-Plain: 1"});
  const std::string couchUrl = "http://cou%40ch:p%40ss%3Aw%25rd@127.0.0.1:" + std::to_string(gate.port()) + "/db";
  const std::string esUrl = "http://es:s3%3Acr%40t%25@127.0.0.1:" + std::to_string(elastic.port()) + "/docs";
  const std::string tenant = "X-Couch-Tenant: @" + scratch("couch-tenant", "blue-5ecret\n");
  const std::string esLines = "@" + scratch("es-headers", "X-Es-Tenant: green-5ecret\r\nX-Es-Plain: 1\n");
  const std::vector<std::string> secrets{"p@ss:w%rd",   "p%40ss",       "s3:cr@t%", "s3%3Acr",
                                         "blue-5ecret", "green-5ecret", "Y291QGNo", "ZXM6czM6"};
  const std::string onTarget = "http://u:p@127.0.0.1:" + std::to_string(elastic.port()) + "/db";
  const std::string config = R"({"rivers":[{"name":"c","source":")" + couchUrl + R"(","target":")" + esUrl +
                             R"(","sourceHeaders":[")" + tenant + R"("],"targetHeaders":[")" + esLines + R"("]}]})";
  const struct {
    std::vector<std::string> argv;
    int exit;
    const char* says; // in the output
  } table[] = {
      {{couchUrl, esUrl, "--target-header", esLines}, 1, "unauthorized"}, // no source headers: the source refuses
      {{couchUrl, esUrl, "--source-header", tenant, "--target-header", esLines}, 0, "indexed=50"},
      {{couchUrl, esUrl, "--source-header", "X-A: @" + scratch("none")}, 2, "cannot read"},
      // Headers for the source never go to the target's address.
      {{onTarget, esUrl, "--source-header", "X-A: b", "--target-header", esLines, "--name", "x"}, 2, "another host"},
      {{"--config", scratch("rivers.json", config)}, 0, "river c seq=50"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.says);
    std::vector<std::string> argv = row.argv;
    argv.insert(argv.end(), {"--once", "--retry-max-time", "0"});
    std::string out;
    EXPECT_EQ(cli(argv, &out), row.exit) << out;
    EXPECT_NE(out.find(row.says), std::string::npos) << out;
    for (const auto& secret : secrets)
      EXPECT_EQ(out.find(secret), std::string::npos) << secret << " shows in: " << out;
  }
  elastic.setFaults({});
  expectIndexEqualsDatabase();
}

#endif

} // namespace
