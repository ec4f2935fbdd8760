#include "native/source_link/source_link.h"

namespace kvt::source_link {

kit::Globals global;

// The configuration records the facade offers, in the order it offers them.
const char *const kConfigurationTypes[] = {
    "UploadS3Conf",     "ConnConfFactory",       "ConnConf",           "S3ConnConf",        "SqLiteConnConf",
    "MYSQLConnConf",    "PostgreSQLConnConf",    "RedshiftConnConf",   "SnowflakeConnConf", "MSSQLConnConf",
    "OracleConnConf",   "HiveConnConf",          "ClouderaConnConf",   "AthenaConnConf",    "ElasticSearchConnConf",
    "OpenSearchConnConf", "TrinoConnConf",       "DremioConnConf",     "HanaConnConf",      "TeradataConnConf",
    "Db2ConnConf",      "DynamoDBConnConf",      "CockroachDBConnConf", "CustomDBConnConf",
};

namespace {

void define_imports(nb::module_ &m) {
    kit::from_import(m, "korvantacore.trace_hub", {"get_logger", "Log"});
    nb::object wire_base = kit::import("korvantacore.wire_base");
    for (const char *name : kConfigurationTypes) nb::setattr(m, name, nb::getattr(wire_base, name));
}

}  // namespace

}  // namespace kvt::source_link

KIT_MODULE(source_link, m) {
    m.doc() = "Connections: the defined-connection providers and the `connections` helpers with an S3 uploader.";
    using namespace kvt::source_link;
    global.bind(m);
    define_imports(m);
    define_view(m);      // Connection
    define_uploader(m);  // S3Uploader
    define_helper(m);    // ConnectionsHelper
    define_facade(m);    // connections
}
