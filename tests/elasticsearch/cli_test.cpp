// Programs against the emulator: httptools es search/get/bulk/export/import run as a user runs them,
// and the official Python and JS clients (the JS ones of Elasticsearch and of OpenSearch), whose
// bulk helpers (with rejected items to retry) and paging check the emulator with code we did not write.
#include <HttpTools/elasticsearch/ElasticSearch.h>

#include "EsFixture.h"
#include "support/NginxFixture.h"
#include "support/Process.h"
#include "support/SourcePaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace qz::elasticsearch;

namespace {

using ClientsTest = EsFixture;

TEST_F(ClientsTest, OfficialPythonAndJsClients) {
  const std::string dir = qztest::SourceDir() + "/tests/";
  const std::string js = R"(","successful":1200,"failed":0,"dropped":0,"seen":1200,"ordered":true,"closed":true})"
                         "\nitems 1205, pits 1, scrolls 0, open 0 ";
  const std::string py =
      R"({"ok":2000,"errors":0,"count":2000,"distinct":2000,"intact":true,"found":[true,true,false],)"
      R"("sliced":[2000,0,true],"meta":{"owner":"py"},"zipped":300,"zipped_count":300,)"
      R"("partial":"Scroll request has only succeeded on 1 (+0 skipped) shards out of 2.",)"
      R"("stream":[3,"illegal_argument_exception",3,true]})"
      "\nitems 2309, pits 0, scrolls 4, open 0 gzip"; // only the rejected items went twice
  // Each check, then its last line and the emulator's counts.
  const std::pair<std::vector<std::string>, std::string> clients[] = {
      {{"/usr/bin/python3", dir + "elasticsearch/clients_check.py"}, py},
      {{"node", dir + "esclient/check.js", "elasticsearch"},
       R"({"distribution":"elasticsearch","number":"8.11.0)" + js},
      {{"node", dir + "esclient/check.js", "opensearch"}, R"({"distribution":"opensearch","number":"2.11.0)" + js},
  };
  for (const auto& [check, last] : clients) {
    SCOPED_TRACE(check[1]);
    emulator.setOpenSearch(check.back() == "opensearch" ? "2.11.0" : ""); // the version served
    emulator.reset();
    inject([](auto& f) { f.rejectItems = 5; });
    std::vector<std::string> argv = check;
    argv.insert(argv.begin() + 2, emulator.baseUrl());
    std::string out, err;
    ASSERT_EQ(qztest::RunProgram(argv, "", out, err), 0)
        << "the client failed (scripts/install-deps installs the clients): " << err << out;
    const auto s = emulator.stats();
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1) + "items " + std::to_string(s.bulkItems) + ", pits " +
                  std::to_string(s.pitsOpened) + ", scrolls " + std::to_string(s.scrollsOpened) + ", open " +
                  std::to_string(s.openPits + s.openScrolls) + " " + s.lastBulkContentEncoding,
              last);
  }
}

#ifdef HTTPTOOLS_CLI // the program is not built in every configuration

class EsCliTest : public EsFixture {
protected:
  // Runs httptools es ARGS.
  int run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {HTTPTOOLS_CLI, "es"});
    return qztest::RunProgram(args, input, out, err);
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

// Each row runs after the ones above it: bulk fills the index that search and get read.
TEST_F(EsCliTest, BulkThenSearchAndGetAndUsageAndServerErrors) {
  ASSERT_EQ(call("PUT", "/cli", R"({"mappings":{"properties":{"n":{"type":"long"}}}})"), 200);
  ASSERT_EQ(call("PUT", "/_index_template/logs", R"({"index_patterns":["logs-*"],"data_stream":{}})"), 200);
  const std::string index = emulator.baseUrl() + "/cli", logs = emulator.baseUrl() + "/logs-cli",
                    none = "http://127.0.0.1:1", range = R"({"query":{"range":{"n":{"gte":21}}},"sort":["n"]})";
  std::string lines;
  for (int i = 0; i < 25; ++i)
    lines += R"({"_id":"c)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + R"(,"s":"x\"y"})" + "\n";
  auto hit = [](int i) {
    const std::string n = std::to_string(i);
    return R"({"_id":"c)" + n + R"(","_source":{"n":)" + n + R"(,"s":"x\"y"}})" + "\n";
  };
  // A bad line and a mapper error: both counted, each named on stderr; the refused item gives 22.
  const std::string bad = "{\"n\":1}\n{\"_id\":\"bad\",\"n\":\"NaN-ish\"}\n{\"_id\":\"ok\",\"n\":2}\n";
  // A data stream takes --create (its documents with a @timestamp).
  const std::string stream = "{\"_id\":\"a\",\"@timestamp\":1}\n{\"_id\":\"b\"}\n";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    const char* err;
    std::string input = "";
  } table[] = {
      {{"bulk", index, "-"}, 0, "indexed 25, failed 0, retried 0\n", "", lines},
      {{"bulk", index}, 22, "indexed 1, failed 2, retried 0\n", "line 1 is not a JSON object with an \"_id\"", bad},
      {{"bulk", logs, "--create"}, 22, "indexed 1, failed 1, retried 0\n", "b: 400 mapper_parsing_exception", stream},
      {{"search", index, "--size", "3", "--query", range}, 0, hit(21) + hit(22) + hit(23), ""},
      {{"search", index, "--query", R"({"size":2,"from":1,"sort":["n"]})"}, 0, hit(1) + hit(2), ""}, // the query's own
      {{"search", index + "?q=n:7"}, 0, hit(7), ""}, // the URL's query string is kept
      {{"get", index, "c3", "nope", "c1"}, 1, hit(3) + hit(1), "httptools es get: nope not found\n"},
      {{"search", none}, 3, "", "is not an index URL"},
      {{"search", none + "/i"}, 7, "", "httptools es search: cannot reach"},
      {{"get", none + "/i", "a", "--key", HTTPTOOLS_CLI}, 2, "", "--key requires --cert"},
      {{"get", none + "/i", "a", "--bearer", "@/no/token"}, 2, "", "cannot read /no/token"},
      {{"bulk", none + "/i", "/no/such/file"}, 1, "", "cannot read /no/such/file"},
      {{"search", emulator.baseUrl() + "/missing"}, 22, "", "index_not_found_exception"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.args[0] + " " + row.args.back());
    EXPECT_EQ(run(row.args, row.input), row.code) << err;
    EXPECT_EQ(out, row.out) << err;
    EXPECT_NE(err.find(row.err), std::string::npos) << err;
  }
  EXPECT_EQ(emulator.stats().openPits, 0u);
}

// Each way of authenticating reaches the server as the header it demands, and the secrets stay
// out of what the program prints when the server refuses them.
TEST_F(EsCliTest, AuthenticationOptionsAndGzip) {
  const std::string host = "http://127.0.0.1:" + std::to_string(emulator.port());
  const std::string keyFile = tempDir() + "/key", tokenFile = dir + "/token";
  std::ofstream(keyFile) << "VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw\n";
  std::ofstream(tokenFile) << "eyJ.s3cr3t\n";
  const std::string basic = "Authorization: Basic dXNAZXI6cEBzczp3JcOp"; // us@er:p@ss:w%é
  const std::string apiKey = "Authorization: ApiKey VnVhQ2ZHY0JDZGJrUW0tZTVhT3g6dWkybHAyYXhUTm1zeWFrdzl0dk5udw==";
  const struct {
    std::string url; // server part, user-info included
    std::vector<std::string> options;
    std::string header; // what the emulator demands
  } table[] = {
      {"http://us%40er:p%40ss%3Aw%25%C3%A9@" + host.substr(7), {}, basic},      // user-info, percent-encoded
      {"http://x:y@" + host.substr(7), {"-u", "us@er:p@ss:w%\xC3\xA9"}, basic}, // -u wins over user-info
      {host, {"--api-key", "VuaCfGcBCdbkQm-e5aOx:ui2lp2axTNmsyakw9tvNnw"}, apiKey},
      {host, {"--api-key", "@" + keyFile, "-u", "a:b"}, apiKey},   // from a file, over -u
      {host, {"--api-key", "a2V5"}, "Authorization: ApiKey a2V5"}, // already encoded
      {host, {"--bearer", "@" + tokenFile}, "Authorization: Bearer eyJ.s3cr3t"},
      {host, {"-H", "X-Tenant: blue"}, "X-Tenant: blue"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.header);
    emulator.reset();
    inject([&](auto& f) { f.requireHeader = row.header; });
    std::vector<std::string> args{"bulk", row.url + "/auth", "--gzip"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    EXPECT_EQ(run(args, "{\"_id\":\"a\",\"n\":1}\n{\"_id\":\"b\",\"n\":2}\n"), 0) << err;
    EXPECT_EQ(out + emulator.stats().lastBulkContentEncoding, "indexed 2, failed 0, retried 0\ngzip");
    // Refused: the secrets are not in the messages.
    inject([](auto& f) { f.requireHeader = "Authorization: other"; });
    args[0] = "search";
    args.erase(args.begin() + 2); // --gzip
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
  const std::string mapping = tempDir() + "/mapping.json", url = emulator.baseUrl() + "/";
  // The export's lines sorted, then the mapping file's.
  auto exported = [&](const std::string& index) {
    EXPECT_EQ(run({"export", url + index, "-u", "u:p", "--slices", "3", "--page", "40", "--mapping", mapping}), 0)
        << err;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line + "\n");
    std::sort(lines.begin(), lines.end());
    std::ifstream file(mapping);
    lines.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return lines;
  };
  const auto source = exported("src");
  ASSERT_EQ(source.size(), 301u);
  EXPECT_EQ(std::count_if(source.begin(), source.end(), [](auto& l) { return l.find("\"_routing\":\"r") < 20; }), 75);
  EXPECT_TRUE(source.back().starts_with(R"({"mappings":{"properties":{"n":{"type":"long"}}})")) << source.back();
  std::string lines;
  for (size_t i = 0; i < 300; ++i)
    lines += source[i];
  EXPECT_EQ(run({"import", url + "dst", "-u", "u:p", "--mapping", mapping, "--gzip"}, lines), 0) << err;
  EXPECT_EQ(out, "imported 300, failed 0, retried 0\n");
  EXPECT_EQ(exported("dst"), source);

  // Bad lines are named by number and the rest goes in (exit 1); an item refused, or an index that
  // cannot be made, gives 22.
  const std::string badLines = "{\"_id\":\"x\",\"_source\":{}}\n[1]\n{\"_id\":\"y\"}\n";
  for (const auto& [input, code, message] :
       {std::tuple{badLines, 1,
                   "line 2 is not a JSON object with \"_id\" and \"_source\"\nhttptools es import: line 3"},
        {"{\"_id\":\"z\",\"_source\":{\"n\":\"abc\"}}\n", 22, "z: 400 mapper_parsing_exception"},
        {"", 22, "cannot create dst: {\"error\""}}) {
    std::vector<std::string> args{"import", url + "dst", "-u", "u:p", "--mapping", mapping};
    // --mapping for the last row only: dst exists, so it cannot be made again.
    EXPECT_EQ(run({args.begin(), args.end() - (input.empty() ? 0 : 2)}, input), code);
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }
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
  for (const auto& [options, code] : {std::pair{ca, 1}, {cert, 1}, {ca, 0}}) {
    std::vector<std::string> args{"bulk", index};
    args.insert(args.end(), options.begin(), options.end());
    if (code == 0)
      args.insert(args.end(), cert.begin(), cert.end());
    EXPECT_EQ(run(args, "{\"_id\":\"a\",\"n\":1}\n") != 0, code != 0) << err;
  }
  EXPECT_EQ(out, "indexed 1, failed 0, retried 0\n");
  EXPECT_EQ(emulator.stats().bulkRequests, 1u);
  // The library puts the files on its connection for one request only: without a CA file, the next fails.
  ElasticConnectionParameters params{qz::Url(index.substr(0, index.rfind('/')))};
  params.caFile = nginx.certificatePath();
  params.clientCertFile = nginx.clientCertPath();
  params.clientKeyFile = nginx.clientKeyPath();
  std::string error;
  auto search = [&] {
    return FetchSearchResults(
        connection, params, "tls", "", [](SearchHit&) { return true; }, 10, &error, nullptr);
  };
  EXPECT_TRUE(search()) << error;
  params.caFile.clear(); // the system's CAs do not know nginx's certificate
  EXPECT_FALSE(search());
}

#endif

} // namespace
