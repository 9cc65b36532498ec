// Stream the rows of a CouchDB view (or _all_docs) as they arrive.
//   example_couch_view http://127.0.0.1:5984/shop app by_city
//   example_couch_view http://admin:secret@127.0.0.1:5984/shop
#include <HttpTools/HttpTools.h>

#include <iostream>

// Called once per row while the response is still arriving; false stops the fetch.
static bool PrintRow(const std::string& id, qz::qzVariant& key, qz::qzVariant& value, void* rows) {
  ++*static_cast<long*>(rows);
  std::cout << id << "\t" << key.toString() << "\t" << value.toString() << "\n";
  return true;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: example_couch_view http://host:5984/db [DESIGN VIEW]\n";
    return 2;
  }
  qz::initializeHttpTools(true, qz::http::HNRP_Whatever, qz::http::PP_NoProxy);
  int rc = 1;
  {
    // The server's address (credentials, host, port) and the database name, from one URL.
    qz::couch::CouchConnectionParameters server;
    std::string db;
    if (!qz::couch::CouchConnectionParameters::BuildFromDbUrl(&server, &db, argv[1])) {
      std::cerr << argv[1] << " is not a database URL\n";
    } else {
      const std::string design = argc == 4 ? argv[2] : "", view = argc == 4 ? argv[3] : "";
      qz::http::HttpConnection connection;
      long rows = 0;
      // No keys, no row limit, no retry on time-out, no cancel flag.
      if (qz::couch::FetchCouchDbView(connection, server, db, design, view, nullptr, &PrintRow, &rows, -1, 0,
                                      nullptr)) {
        std::cerr << rows << " rows\n";
        rc = 0;
      } else {
        std::cerr << "view failed: " << connection.getLastErrorMsg() << "\n";
      }
    }
  }
  qz::terminateHttpTools();
  return rc;
}
