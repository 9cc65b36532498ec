#include <HttpTools/couch/CouchView.h>

#include <HttpTools/couch/CouchView_p.h>
#include <HttpTools/frame/HttpToolsLib.h>
#include <HttpTools/http/HttpConnection.h>
#include <HttpTools/platform/qzJson.h>

#include "support/LogCapture.h"
#include "support/PouchDbFixture.h"
#include "support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

using qz::qzVariant;
using qz::couch::CouchConnectionParameters;
using qz::couch::FetchCouchDbView;

namespace {

struct Row {
  std::string id;
  qzVariant key;
  qzVariant value;
};

struct Rows {
  std::vector<Row> rows;
  size_t acceptCount = SIZE_MAX;
  std::atomic<int> seen{0};
  static bool Take(const std::string& id, qzVariant& key, qzVariant& value, void* userData) {
    auto* self = static_cast<Rows*>(userData);
    ++self->seen;
    if (self->rows.size() >= self->acceptCount)
      return false;
    self->rows.push_back({id, key, value});
    return true;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& r : rows)
      out.push_back(r.id);
    return out;
  }
};

// Documents whose strings hold the bytes the row cutter reacts to.
const std::vector<std::pair<std::string, std::string>> kDocs = {
    {"d1", R"({"k":"alpha","v":1})"},
    {"d2", R"({"k":"}{ ][","v":"{{ \"quoted\" }}"})"},
    {"d3", R"({"k":"back\\slash\\","v":["\\","\\\""]})"},
    {"d4", R"({"k":["nested",{"x":[1,{"y":"]"}]}],"v":{"a":{"b":null}}})"},
    {"d5", R"({"k":"\u00e9t\u00e9","v":null})"},
};

class CouchViewOnPouchDb : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    qz::initializeHttpTools(true, qz::http::HNRP_Whatever, qz::http::PP_NoProxy);
    s_server = new qztest::PouchDbServer;
    if (!s_server->ok())
      return;
    s_server->request("PUT", "/views");
    s_server->request("PUT", "/views/_design/app",
                      R"({"views":{"by_k":{"map":"function(doc){ if (doc.k !== undefined) emit(doc.k, doc.v); }"}}})");
    for (const auto& [id, body] : kDocs)
      s_server->request("PUT", "/views/" + id, body);
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
    qz::terminateHttpTools();
  }
  void SetUp() override {
    ASSERT_TRUE(s_server->ok()) << s_server->error();
    server = CouchConnectionParameters(qz::Url(s_server->baseUrl()));
    qz::qzLog::SetCategoryEnabled("couchdb", true);
  }
  void TearDown() override { qz::qzLog::SetCategoryEnabled("couchdb", false); }

  static qztest::PouchDbServer* s_server;
  CouchConnectionParameters server;
  qz::http::HttpConnection connection{false};
};

qztest::PouchDbServer* CouchViewOnPouchDb::s_server = nullptr;

} // namespace

TEST_F(CouchViewOnPouchDb, ViewRowsArriveWithTheirKeysAndValues) {
  qztest::LogCapture cap;
  Rows got;
  ASSERT_TRUE(FetchCouchDbView(connection, server, "views", "app", "by_k", nullptr, &Rows::Take, &got, -1, 0, nullptr));
  ASSERT_EQ(got.rows.size(), kDocs.size());
  std::map<std::string, Row> byId;
  for (const auto& r : got.rows)
    byId[r.id] = r;
  for (const auto& [id, body] : kDocs) {
    qz::qzVariantMapImpl doc;
    ASSERT_TRUE(qz::json::Json2Variant::Convert(body, doc));
    EXPECT_EQ(byId[id].key, doc["k"]) << id;
    EXPECT_EQ(byId[id].value, doc["v"]) << id;
  }
  EXPECT_TRUE(cap.hasPrefix("Fetch 5 doc(s) from view _design/app/_view/by_k in ")) << cap.dump();
}

TEST_F(CouchViewOnPouchDb, AllDocsAndLimits) {
  struct Case {
    long limit;
    size_t rows;
  };
  // Five documents and the design document.
  for (const Case& c : {Case{-1, 6}, Case{0, 0}, Case{2, 2}, Case{100, 6}}) {
    qztest::LogCapture cap;
    Rows got;
    ASSERT_TRUE(FetchCouchDbView(connection, server, "views", "", "", nullptr, &Rows::Take, &got, c.limit, 0, nullptr));
    EXPECT_EQ(got.rows.size(), c.rows) << "limit " << c.limit;
    EXPECT_TRUE(cap.hasPrefix("Fetch " + std::to_string(c.rows) + " doc(s) from view _design//_view/ in "))
        << cap.dump();
  }
  Rows got;
  ASSERT_TRUE(FetchCouchDbView(connection, server, "views", "", "", nullptr, &Rows::Take, &got, 3, 0, nullptr));
  EXPECT_EQ(got.ids(), (std::vector<std::string>{"_design/app", "d1", "d2"}));
}

TEST_F(CouchViewOnPouchDb, KeysQueryInOrderAndMissingKeyStops) {
  const std::vector<std::string> keys = {"d3", "d1"};
  Rows got;
  ASSERT_TRUE(FetchCouchDbView(connection, server, "views", "", "", &keys, &Rows::Take, &got, -1, 0, nullptr));
  EXPECT_EQ(got.ids(), keys);

  // Keys of the view itself, with characters that need escaping in the body.
  const std::vector<std::string> viewKeys = {"}{ ][", "back\\slash\\"};
  Rows viewRows;
  ASSERT_TRUE(
      FetchCouchDbView(connection, server, "views", "app", "by_k", &viewKeys, &Rows::Take, &viewRows, -1, 0, nullptr));
  EXPECT_EQ(viewRows.ids(), (std::vector<std::string>{"d2", "d3"}));

  qztest::LogCapture cap;
  const std::vector<std::string> withMissing = {"d1", "nope"};
  Rows stopped;
  EXPECT_FALSE(
      FetchCouchDbView(connection, server, "views", "", "", &withMissing, &Rows::Take, &stopped, -1, 0, nullptr));
  EXPECT_EQ(stopped.ids(), std::vector<std::string>{"d1"});
  const std::string errorRow = R"({"key":"nope","error":"not_found"})";
  EXPECT_TRUE(cap.has("couchdb", "On error BracketCounter 2, SquareBracketCounter 1, cancelflag 0")) << cap.dump();
  EXPECT_TRUE(cap.has("couchdb", "Error while parsing result, missing 'id' entry in json " + errorRow));
  EXPECT_TRUE(cap.has("couchdb", "Error while parsing result, missing 'value' entry in json " + errorRow));
  EXPECT_FALSE(cap.hasPrefix("Fetch "));
}

TEST_F(CouchViewOnPouchDb, RefusedRowAndUnknownViewFail) {
  {
    qztest::LogCapture cap;
    Rows got;
    got.acceptCount = 2;
    EXPECT_FALSE(
        FetchCouchDbView(connection, server, "views", "app", "by_k", nullptr, &Rows::Take, &got, -1, 0, nullptr));
    EXPECT_EQ(got.rows.size(), 2u);
    EXPECT_EQ(got.seen, 3);
    // Only the fetch's own line about the aborted transfer; nothing from the row parser.
    ASSERT_EQ(cap.size(), 1u) << cap.dump();
    EXPECT_TRUE(cap.hasPrefix("Error while fetching view by_k of document app ")) << cap.dump();
  }
  {
    qztest::LogCapture cap;
    Rows got;
    EXPECT_FALSE(
        FetchCouchDbView(connection, server, "views", "app", "nope", nullptr, &Rows::Take, &got, -1, 0, nullptr));
    EXPECT_TRUE(cap.hasPrefix("Error while fetching view nope of document app ")) << cap.dump();
  }
  // The connection is still usable afterwards.
  Rows got;
  EXPECT_TRUE(FetchCouchDbView(connection, server, "views", "", "", nullptr, &Rows::Take, &got, 1, 0, nullptr));
  EXPECT_EQ(got.rows.size(), 1u);
}

// The in-process server for what a real one does not do on demand: stall, stream slowly, and
// show the request it received.
class CouchViewOnTestServer : public ::testing::Test {
protected:
  void SetUp() override {
    qz::initializeHttpTools(true, qz::http::HNRP_Whatever, qz::http::PP_NoProxy);
    m_http.route("GET", "/db/_design/slow/_view/rows", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          const std::string head = "{\"total_rows\":1000,\"offset\":0,\"rows\":[\r\n";
          m_rowsSent = 0;
          return sink.write(head.data(), head.size());
        }
        if (m_rowsSent == 1000 || m_http.stopping()) {
          sink.write("\r\n]}", 4);
          sink.done();
          return true;
        }
        // m_batch rows per write, m_delayMs apart.
        std::string rows;
        for (int i = 0; i < m_batch && m_rowsSent < 1000; ++i, ++m_rowsSent)
          rows += std::string(m_rowsSent ? ",\r\n" : "") + "{\"id\":\"r" + std::to_string(m_rowsSent) +
                  "\",\"key\":" + std::to_string(m_rowsSent) + ",\"value\":null}";
        if (m_delayMs)
          m_http.sleepUnlessStopping(m_delayMs);
        return sink.write(rows.data(), rows.size());
      });
    });
    m_http.route("GET", "/db/_design/stall/_view/rows", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0)
          return sink.write("{\"rows\":[", 9);
        // Say nothing more until the client gives up (or the server stops).
        m_http.sleepUnlessStopping(5000);
        return false;
      });
    });
    ASSERT_TRUE(m_http.start()) << m_http.lastError();
    server = CouchConnectionParameters(qz::Url(m_http.baseUrl()));
  }
  void TearDown() override {
    connection.clearConnection(); // no kept-alive connection for the server to wait on
    m_http.stop();
    qz::terminateHttpTools();
  }

  qztest::TestHttpServer m_http;
  CouchConnectionParameters server;
  qz::http::HttpConnection connection{false};
  int m_batch = 1000;
  int m_delayMs = 0;

private:
  int m_rowsSent = 0;
};

TEST_F(CouchViewOnTestServer, CancelFromAnotherThreadStopsQuietly) {
  m_batch = 1;
  m_delayMs = 5;
  // The test server would otherwise gzip the body and hold it back until the end.
  connection.addCommonHeader("Accept-Encoding: identity");
  bool cancel = false;
  Rows got;
  std::thread canceller([&] {
    while (got.seen < 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel = true;
  });
  qztest::LogCapture cap;
  EXPECT_FALSE(
      FetchCouchDbView(connection, server, "db", "slow", "rows", nullptr, &Rows::Take, &got, -1, 5000, &cancel));
  canceller.join();
  EXPECT_GE(got.rows.size(), 10u);
  EXPECT_LT(got.rows.size(), 1000u);
  EXPECT_EQ(cap.size(), 0u) << cap.dump();
}

TEST_F(CouchViewOnTestServer, CredentialsInTheServerUrlAreSent) {
  server = CouchConnectionParameters(qz::Url("http://reader:secret@127.0.0.1:" + std::to_string(m_http.port())));
  Rows got;
  ASSERT_TRUE(FetchCouchDbView(connection, server, "db", "slow", "rows", nullptr, &Rows::Take, &got, -1, 0, nullptr));
  EXPECT_EQ(got.rows.size(), 1000u);
  EXPECT_EQ(m_http.lastRequest().header("Authorization"), "Basic cmVhZGVyOnNlY3JldA=="); // reader:secret
}

TEST_F(CouchViewOnTestServer, TimeOutRetriesWithinItsBudget) {
  auto& params = connection.editConnectionParameters();
  params.lowSpeedLimit = 1;
  params.lowSpeedTime = 1;
  {
    qztest::LogCapture cap;
    Rows got;
    EXPECT_FALSE(
        FetchCouchDbView(connection, server, "db", "stall", "rows", nullptr, &Rows::Take, &got, -1, 0, nullptr));
    EXPECT_TRUE(connection.isLastCallTimedOut());
    EXPECT_EQ(m_http.requestCount(), 1u);
    EXPECT_EQ(cap.size(), 0u) << cap.dump();
  }
  m_http.resetCounters();
  qztest::LogCapture cap;
  Rows got;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      FetchCouchDbView(connection, server, "db", "stall", "rows", nullptr, &Rows::Take, &got, -1, 1500, nullptr));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(m_http.requestCount(), 2u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
  EXPECT_TRUE(cap.has("couchdb", "Timeout while fetching view rows of document stall")) << cap.dump();
}
