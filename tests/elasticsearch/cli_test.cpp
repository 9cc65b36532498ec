// httptools es search/get/bulk/export/import, run as a user runs them, against the emulator.
#include <HttpTools/elasticsearch/ElasticSearch.h>

#include "EsFixture.h"
#include "support/NginxFixture.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#ifdef HTTPTOOLS_CLI // the program is not built in every configuration

namespace {

class EsCliTest : public EsFixture {
protected:
  int run(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{HTTPTOOLS_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    out.clear();
    err.clear();
    return qztest::RunProgram(argv, input, out, err);
  }
  // A fresh directory, removed with what it holds after the test.
  std::string tempDir() {
    std::string tmpl = ::testing::TempDir() + "es-cli-XXXXXX";
    return dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    if (!dir.empty())
      std::filesystem::remove_all(dir);
  }
  std::string out, err, dir;
};

TEST_F(EsCliTest, BulkThenSearchAndGetAndUsageAndServerErrors) {
  ASSERT_EQ(call("PUT", "/cli", R"({"mappings":{"properties":{"n":{"type":"long"}}}})"), 200);
  const std::string index = emulator.baseUrl() + "/cli";
  std::string lines;
  for (int i = 0; i < 25; ++i)
    lines += R"({"_id":"c)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + R"(,"s":"x\"y"})" + "\n";
  EXPECT_EQ(run({"es", "bulk", index, "-"}, lines), 0) << err;
  EXPECT_EQ(out, "indexed 25, failed 0, retried 0\n");

  // A bad line and a mapper error: both counted, each named on stderr; the refused item gives 22.
  EXPECT_EQ(run({"es", "bulk", index}, "{\"n\":1}\n{\"_id\":\"bad\",\"n\":\"NaN-ish\"}\n{\"_id\":\"ok\",\"n\":2}\n"),
            22);
  EXPECT_EQ(out, "indexed 1, failed 2, retried 0\n");
  EXPECT_NE(err.find("line 1 is not a JSON object with an \"_id\""), std::string::npos) << err;
  EXPECT_NE(err.find("bad: 400 mapper_parsing_exception"), std::string::npos) << err;

  // A data stream takes --create (its documents with a @timestamp).
  ASSERT_EQ(call("PUT", "/_index_template/logs", R"({"index_patterns":["logs-*"],"data_stream":{}})"), 200);
  EXPECT_EQ(run({"es", "bulk", emulator.baseUrl() + "/logs-cli", "--create"},
                "{\"_id\":\"a\",\"@timestamp\":1}\n{\"_id\":\"b\"}\n"),
            22);
  EXPECT_EQ(out, "indexed 1, failed 1, retried 0\n");
  EXPECT_NE(err.find("b: 400 mapper_parsing_exception"), std::string::npos) << err;

  EXPECT_EQ(run({"es", "search", index, "--query", R"({"query":{"range":{"n":{"gte":23}}},"sort":["n"]})"}), 0) << err;
  EXPECT_EQ(out, "{\"_id\":\"c23\",\"_source\":{\"n\":23,\"s\":\"x\\\"y\"}}\n"
                 "{\"_id\":\"c24\",\"_source\":{\"n\":24,\"s\":\"x\\\"y\"}}\n");
  EXPECT_EQ(run({"es", "search", index, "--size", "3"}), 0) << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
  EXPECT_EQ(emulator.stats().openPits, 0u);

  EXPECT_EQ(run({"es", "get", index, "c3", "nope", "c1"}), 1);
  EXPECT_EQ(out, "{\"_id\":\"c3\",\"_source\":{\"n\":3,\"s\":\"x\\\"y\"}}\n"
                 "{\"_id\":\"c1\",\"_source\":{\"n\":1,\"s\":\"x\\\"y\"}}\n");
  EXPECT_EQ(err, "httptools es get: nope not found\n");

  // Usage and server errors.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* err;
  } table[] = {
      {{"es", "search", "http://127.0.0.1:1"}, 3, "is not an index URL"},
      {{"es", "get", "http://127.0.0.1:1/i"}, 2, "ID is required"},
      {{"es", "search", "http://127.0.0.1:1/i"}, 7, "httptools es search: cannot reach"},
      {{"es", "get", "http://127.0.0.1:1/i", "a", "--key", HTTPTOOLS_CLI}, 2, "--key requires --cert"},
      {{"es", "get", "http://127.0.0.1:1/i", "a", "--bearer", "@/no/token"}, 2, "cannot read /no/token"},
      {{"es", "bulk", "http://127.0.0.1:1/i", "/no/such/file"}, 1, "cannot read /no/such/file"},
      {{"es", "search", emulator.baseUrl() + "/missing"}, 22, "index_not_found_exception"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.args.back());
    EXPECT_EQ(run(row.args), row.code) << err;
    EXPECT_NE(err.find(row.err), std::string::npos) << err;
  }
}

// Each way of authenticating reaches the server as the header it demands, and the secrets stay
// out of what the program prints when the server refuses them.
TEST_F(EsCliTest, AuthenticationOptionsAndGzip) {
  const std::string host = "127.0.0.1:" + std::to_string(emulator.port());
  const std::string keyFile = tempDir() + "/key", tokenFile = dir + "/token";
  std::ofstream(keyFile) << "VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw\n";
  std::ofstream(tokenFile) << "eyJ.s3cr3t\n";
  const std::string basic = "Authorization: Basic dXNAZXI6cEBzczp3JcOp"; // us@er:p@ss:w%é
  const std::string apiKey = "Authorization: ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
  const struct {
    const char* name;
    std::string url; // server part, user-info included
    std::vector<std::string> options;
    std::string header; // what the emulator demands
  } table[] = {
      {"user-info, percent-encoded", "http://us%40er:p%40ss%3Aw%25%C3%A9@" + host, {}, basic},
      {"-u wins over user-info", "http://x:y@" + host, {"-u", "us@er:p@ss:w%\xC3\xA9"}, basic},
      {"api key as id:key", "http://" + host, {"--api-key", "VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw"}, apiKey},
      {"api key from a file, over -u", "http://" + host, {"--api-key", "@" + keyFile, "-u", "a:b"}, apiKey},
      {"api key encoded", "http://" + host, {"--api-key", "a2V5"}, "Authorization: ApiKey a2V5"},
      {"bearer from a file", "http://" + host, {"--bearer", "@" + tokenFile}, "Authorization: Bearer eyJ.s3cr3t"},
      {"-H", "http://" + host, {"-H", "Authorization: Bearer eyJ.s3cr3t"}, "Authorization: Bearer eyJ.s3cr3t"},
      {"-H, any header", "http://" + host, {"-H", "X-Tenant: blue"}, "X-Tenant: blue"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    emulator.reset();
    inject([&](auto& f) { f.requireHeader = row.header; });
    std::vector<std::string> args{"es", "bulk", row.url + "/auth", "--gzip"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    EXPECT_EQ(run(args, "{\"_id\":\"a\",\"n\":1}\n{\"_id\":\"b\",\"n\":2}\n"), 0) << err;
    EXPECT_EQ(out, "indexed 2, failed 0, retried 0\n");
    EXPECT_EQ(emulator.stats().lastBulkContentEncoding, "gzip");
    args[1] = "get", args[3] = "a";
    EXPECT_EQ(run(args), 0) << err;
    EXPECT_EQ(out, "{\"_id\":\"a\",\"_source\":{\"n\":1}}\n");
    // Refused: the secrets are not in the messages.
    inject([](auto& f) { f.requireHeader = "Authorization: other"; });
    args[1] = "search";
    args.erase(args.begin() + 3);
    EXPECT_EQ(run(args), 22);
    EXPECT_NE(err.find("security_exception"), std::string::npos) << err;
    for (const char* secret : {"p@ss", "p%40ss", "ui2lp2ax", "VnVhQ2Zh", "s3cr3t", "a2V5"})
      EXPECT_EQ((out + err).find(secret), std::string::npos) << secret << " shows in " << out << err;
  }
}

// An export imported into an empty index gives the same export: ids, routing, sources and the
// mapping file; the mapping requests carry the credentials too.
TEST_F(EsCliTest, ExportThenImportGivesTheIndexBack) {
  ASSERT_EQ(call("PUT", "/src", R"({"mappings":{"properties":{"n":{"type":"long"}}}})"), 200);
  std::string bulk;
  for (int i = 0; i < 300; ++i)
    bulk += R"({"index":{"_index":"src","_id":"e)" + std::to_string(i) +
            (i % 4 ? "" : R"(","routing":"r)" + std::to_string(i)) + "\"}}\n" + R"({"n":)" + std::to_string(i) +
            R"(,"o":{"s":"\u00e9\"","l":[1.5,null,true]}})" + "\n";
  ASSERT_EQ(call("POST", "/_bulk", bulk), 200);
  inject([](auto& f) { f.requireHeader = "Authorization: Basic dTpw"; }); // u:p
  const std::string mapping = tempDir() + "/mapping.json";
  std::string mappings[2];
  auto exported = [&](const std::string& index, std::string& saved) {
    EXPECT_EQ(run({"es", "export", emulator.baseUrl() + "/" + index, "-u", "u:p", "--slices", "3", "--page", "40",
                   "--mapping", mapping}),
              0)
        << err;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::ifstream file(mapping);
    std::getline(file, saved);
    return lines;
  };
  const auto source = exported("src", mappings[0]);
  ASSERT_EQ(source.size(), 300u);
  EXPECT_EQ(std::count_if(source.begin(), source.end(), [](auto& l) { return l.find("\"_routing\":\"r") < 20; }), 75);
  std::string lines;
  for (const auto& line : source)
    lines += line + "\n";
  EXPECT_EQ(run({"es", "import", emulator.baseUrl() + "/dst", "-u", "u:p", "--mapping", mapping, "--gzip"}, lines), 0)
      << err;
  EXPECT_EQ(out, "imported 300, failed 0, retried 0\n");
  EXPECT_EQ(exported("dst", mappings[1]), source);
  EXPECT_EQ(mappings[1], mappings[0]);
  EXPECT_NE(mappings[0].find(R"({"mappings":{"properties":{"n":{"type":"long"}}})"), std::string::npos);

  // Bad lines are named by number and the rest goes in (exit 1); an item refused gives 22.
  const std::string target = emulator.baseUrl() + "/dst";
  EXPECT_EQ(run({"es", "import", target, "-u", "u:p"}, "{\"_id\":\"x\",\"_source\":{}}\n[1]\n{\"_id\":\"y\"}\n"), 1);
  EXPECT_EQ(out, "imported 1, failed 2, retried 0\n");
  EXPECT_NE(err.find("line 2 is not a JSON object with \"_id\" and \"_source\""), std::string::npos) << err;
  EXPECT_NE(err.find("line 3 is not"), std::string::npos) << err;
  EXPECT_EQ(run({"es", "import", target, "-u", "u:p"}, "{\"_id\":\"z\",\"_source\":{\"n\":\"abc\"}}\n"), 22);
  EXPECT_NE(err.find("z: 400 mapper_parsing_exception"), std::string::npos) << err;
  EXPECT_EQ(run({"es", "import", target, "-u", "u:p", "--mapping", mapping}, ""), 22);
  EXPECT_NE(err.find("cannot create dst: {\"error\""), std::string::npos) << err;
}

// nginx in front of the emulator demands a client certificate signed by the one it trusts: --cert
// and --key reach the probe and every request; without them, or without --cacert, nothing is sent.
TEST_F(EsCliTest, ClientCertificateForMutualTls) {
  qztest::NginxFixture::Options options;
  options.mutualTlsBackend = emulator.port();
  qztest::NginxFixture nginx(options);
  ASSERT_TRUE(nginx.start()) << nginx.lastError();
  const std::string index = "https://localhost:" + std::to_string(nginx.mutualTlsPort()) + "/tls";
  const std::vector<std::string> ca{"--cacert", nginx.certificatePath()},
      cert{"--cert", nginx.clientCertPath(), "--key", nginx.clientKeyPath()};
  const std::string lines = "{\"_id\":\"a\",\"n\":1}\n";
  for (const auto& [options, code] : {std::pair{ca, 1}, {cert, 1}, {ca, 0}}) {
    std::vector<std::string> args{"es", "bulk", index};
    args.insert(args.end(), options.begin(), options.end());
    if (code == 0)
      args.insert(args.end(), cert.begin(), cert.end());
    EXPECT_EQ(run(args, lines) != 0, code != 0) << err;
  }
  EXPECT_EQ(out, "indexed 1, failed 0, retried 0\n");
  EXPECT_EQ(emulator.stats().bulkRequests, 1u);
  // The library puts the files on its connection for one request only: without a CA file, the next fails.
  qz::elasticsearch::ElasticConnectionParameters params{qz::Url(index.substr(0, index.rfind('/')))};
  params.caFile = nginx.certificatePath();
  params.clientCertFile = nginx.clientCertPath();
  params.clientKeyFile = nginx.clientKeyPath();
  std::string error;
  auto search = [&] {
    return qz::elasticsearch::FetchSearchResults(
        connection, params, "tls", "", [](qz::elasticsearch::SearchHit&) { return true; }, 10, &error, nullptr);
  };
  EXPECT_TRUE(search()) << error;
  params.caFile.clear(); // the system's CAs do not know nginx's certificate
  EXPECT_FALSE(search());
}

} // namespace

#endif
