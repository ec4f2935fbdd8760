// The built-in catalogue of instance types and the region lists of its rows.
#include "native/fleet_model/fleet_model.h"

#include <cstring>

namespace kvt::fleet_model {

namespace {

// Region lists; index 0 is the empty list (offered in every region).
const char *const kRegionLists[][19] = {
    {nullptr},
    {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1",
     "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", "eu-west-3",
     "sa-east-1", "eu-north-1", "eu-south-1", "ap-east-1", nullptr},
    {"us-east-1", "us-east-2", "us-west-2", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1", nullptr},
    {"us-east-1", "us-east-2", "us-west-2", "af-south-1", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2",
     "ap-northeast-1", "eu-central-1", "eu-west-1", "eu-south-1", "eu-west-3", "eu-north-1", nullptr},
    {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1",
     "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-west-1", "eu-west-2", "eu-west-3", "sa-east-1", nullptr},
    {"us-east-1", "ap-south-1", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1", "us-west-2",
     "ca-central-1", nullptr},
    {"us-east-1", "us-east-2", "us-west-2", "ap-southeast-1", "ap-northeast-1", "eu-central-1", "eu-west-1",
     "ca-central-1", nullptr},
    {"us-east-1", "us-east-2", "us-west-1", "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1",
     "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", "eu-west-3",
     "sa-east-1", nullptr},
    {"us-east-1", "us-west-2", "eu-west-1", "ca-central-1", "eu-central-1", "us-west-1", "ap-northeast-1", "ap-south-1",
     nullptr},
    {"us-east-1", "us-east-2", "us-west-2", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2", "ap-northeast-1",
     "ca-central-1", "eu-central-1", "eu-west-1", "eu-west-2", nullptr},
    {"us-east-1", "us-west-2", "ap-northeast-1", nullptr},
    {"us-east-1", "us-east-2", "us-west-2", "ap-northeast-2", "ap-northeast-1", "eu-central-1", "eu-west-1", nullptr},
};

enum Family : char { F_POP = 'P', F_GEN = 'G', F_MEM = 'M', F_ACC = 'A' };

// Numbers are kept as written: a whole number is an int, a decimal one a float.
struct Row {
    const char *cloud, *instance_type, *power, *cpu_cores, *memory_gb, *gpu_cores, *local_ssd, *network;
    const char *families;
    int regions;
    const char *discount;
};

const Row kRows[] = {
    {"AWS", "t3.micro", "0.1", "2", "1", "0", nullptr, "~5", "PG", 0, "0"},
    {"AWS", "m5.large", "1", "2", "8", "0", nullptr, "~10", "PG", 0, "0"},
    {"AWS", "m5.xlarge", "2", "4", "16", "0", nullptr, "~10", "G", 0, "25"},
    {"AWS", "m5.2xlarge", "4", "8", "32", "0", nullptr, "~10", "G", 0, "37.5"},
    {"AWS", "m5.4xlarge", "8", "16", "64", "0", nullptr, "~10", "G", 0, "51.13"},
    {"AWS", "m5.8xlarge", "16", "32", "128", "0", nullptr, "10", "G", 0, "68.75"},
    {"AWS", "m5.12xlarge", "24", "48", "192", "0", nullptr, "10", "G", 0, "73.96"},
    {"AWS", "m5.16xlarge", "32", "64", "256", "0", nullptr, "10", "G", 0, "76.56"},
    {"AWS", "m5.24xlarge", "48", "96", "384", "0", nullptr, "20", "G", 0, "79.17"},
    {"AWS", "m5.metal", "48", "96", "384", "0", nullptr, "25", "G", 0, "79.17"},
    {"AWS", "m6i.large", "1", "2", "8", "0", nullptr, "~13", "PG", 1, "0"},
    {"AWS", "m6i.xlarge", "2", "4", "16", "0", nullptr, "~13", "G", 1, "25"},
    {"AWS", "m6i.2xlarge", "4", "8", "32", "0", nullptr, "~13", "G", 1, "37.5"},
    {"AWS", "m6i.4xlarge", "8", "16", "64", "0", nullptr, "~13", "G", 1, "53.13"},
    {"AWS", "m6i.8xlarge", "16", "32", "128", "0", nullptr, "12.5", "G", 1, "68.75"},
    {"AWS", "m6i.12xlarge", "24", "48", "192", "0", nullptr, "19", "G", 1, "73.96"},
    {"AWS", "m6i.16xlarge", "32", "64", "256", "0", nullptr, "25", "G", 1, "76.56"},
    {"AWS", "m6i.24xlarge", "48", "96", "384", "0", nullptr, "37.5", "G", 1, "79.17"},
    {"AWS", "m6i.32xlarge", "64", "128", "512", "0", nullptr, "50", "G", 1, "82.42"},
    {"AWS", "m6i.metal", "64", "128", "512", "0", nullptr, "50", "G", 1, "82.42"},
    {"AWS", "m5d.large", "1.1", "2", "8", "0", "75", "~10", "G", 0, "15.04"},
    {"AWS", "m5d.xlarge", "2.3", "4", "16", "0", "150", "~10", "G", 0, "36.28"},
    {"AWS", "m5d.2xlarge", "4.7", "8", "32", "0", "300", "~10", "G", 0, "46.9"},
    {"AWS", "m5d.4xlarge", "9.4", "16", "64", "0", "2x300", "~10", "G", 0, "60.18"},
    {"AWS", "m5d.8xlarge", "18.8", "32", "128", "0", "2x600", "10", "G", 0, "73.45"},
    {"AWS", "m5d.12xlarge", "28.2", "48", "192", "0", "2x900", "10", "G", 0, "77.88"},
    {"AWS", "m5d.16xlarge", "37.6", "64", "256", "0", "4x600", "20", "G", 0, "80.09"},
    {"AWS", "m5d.24xlarge", "56.5", "96", "384", "0", "4x900", "25", "G", 0, "82.3"},
    {"AWS", "m5d.metal", "56.5", "96", "384", "0", "4x900", "25", "G", 0, "82.3"},
    {"AWS", "m5dn.large", "1.4", "2", "8", "0", "75", "~25", "PG", 2, "29.41"},
    {"AWS", "m5dn.xlarge", "2.8", "4", "16", "0", "150", "~25", "PG", 2, "47.06"},
    {"AWS", "m5dn.2xlarge", "5.6", "8", "32", "0", "300", "~25", "PG", 2, "55.88"},
    {"AWS", "m5dn.4xlarge", "11.3", "16", "64", "0", "2x300", "~25", "PG", 2, "66.91"},
    {"AWS", "m5dn.8xlarge", "22.6", "32", "128", "0", "2x600", "25", "PG", 2, "77.94"},
    {"AWS", "m5dn.12xlarge", "34", "48", "192", "0", "2x900", "50", "G", 2, "81.62"},
    {"AWS", "m5dn.16xlarge", "45.3", "64", "256", "0", "4x600", "75", "G", 2, "83.46"},
    {"AWS", "m5dn.24xlarge", "68", "96", "384", "0", "4x900", "100", "G", 2, "83.46"},
    {"AWS", "m5dn.metal", "68", "96", "384", "0", "4x900", "100", "G", 2, "83.46"},
    {"AWS", "r5dn.24xlarge", "83.5", "96", "768", "0", "4x900", "100", "M", 3, "85.03"},
    {"AWS", "r5dn.metal", "83.5", "96", "768", "0", "4x900", "100", "M", 3, "85.03"},
    {"AWS", "r6i.24xlarge", "63", "96", "768", "0", nullptr, "37.5", "M", 4, "82.14"},
    {"AWS", "r6i.metal", "84", "128", "1024", "0", nullptr, "50", "M", 4, "85.12"},
    {"AWS", "r6i.32xlarge", "84", "128", "1024", "0", nullptr, "50", "M", 4, "85.12"},
    {"AWS", "x2idn.32xlarge", "138.9", "128", "2048", "0", "2x1900", "100", "M", 5, "86.5"},
    {"AWS", "x2iedn.32xlarge", "277.8", "128", "4096", "0", "2x1900", "100", "M", 6, "87.85"},
    {"AWS", "g4dn.xlarge", "5.4", "4", "16", "1", "125", "~25", "PA", 7, "31.56"},
    {"AWS", "g4dn.2xlarge", "7.8", "8", "32", "1", "225", "~25", "PA", 7, "36.17"},
    {"AWS", "g4dn.4xlarge", "12.5", "16", "64", "1", "225", "~25", "PA", 7, "50.17"},
    {"AWS", "g4dn.8xlarge", "22.6", "32", "128", "1", "900", "50", "PA", 7, "66.91"},
    {"AWS", "g4dn.12xlarge", "40.7", "48", "192", "4", "900", "50", "A", 7, "78.53"},
    {"AWS", "g4dn.16xlarge", "45.3", "64", "256", "1", "900", "50", "A", 7, "77.94"},
    {"AWS", "g4dn.metal", "81.5", "96", "384", "8", "2x900", "100", "A", 7, "86.2"},
    {"AWS", "g5.xlarge", "10.4", "4", "16", "1", "250", "~10", "PA", 8, "40.36"},
    {"AWS", "g5.2xlarge", "12.6", "8", "32", "1", "450", "~10", "PA", 8, "45.54"},
    {"AWS", "g5.4xlarge", "16.9", "16", "64", "1", "600", "~25", "PA", 8, "55.67"},
    {"AWS", "g5.8xlarge", "25.5", "32", "128", "1", "900", "25", "PA", 8, "65.69"},
    {"AWS", "g5.12xlarge", "59", "48", "192", "4", "3800", "40", "PA", 8, "80.96"},
    {"AWS", "g5.16xlarge", "42.6", "64", "256", "1", "1900", "25", "A", 8, "76.56"},
    {"AWS", "g5.24xlarge", "84.8", "96", "384", "4", "3800", "50", "A", 8, "85.27"},
    {"AWS", "g5.48xlarge", "169.6", "192", "768", "8", "2x3800", "100", "A", 8, "87.48"},
    {"AWS", "p3.2xlarge", "31.8", "8", "61", "1", nullptr, "~10", "A", 9, "72.55"},
    {"AWS", "p3.8xlarge", "127.5", "32", "244", "4", nullptr, "10", "A", 9, "85.29"},
    {"AWS", "p3.16xlarge", "255", "64", "488", "8", nullptr, "25", "A", 9, "87.75"},
    {"AWS", "p3dn.24xlarge", "325.1", "96", "768", "8", "2x900", "100", "A", 10, "87.7"},
    {"AWS", "p4d.24xlarge", "341.3", "96", "1152", "8", "8x1000", "400", "A", 11, "87.92"},
    {"local", "local.container", "1", "4", "8", "0", nullptr, "10", "PG", 0, "0"},
    {"AWS", "t3.small", "0.2", "2", "2", "0", nullptr, "~5", "PG", 0, "0"},
    {"AWS", "t3.medium", "0.4", "2", "4", "0", nullptr, "~5", "PG", 0, "0"},
    {"AWS", "t3.large", "0.8", "2", "8", "0", nullptr, "~5", "PG", 0, "0"},
};

nb::object number(const char *text) {
    PyObject *v =
        std::strchr(text, '.') ? PyFloat_FromString(nb::str(text).ptr()) : PyLong_FromString(text, nullptr, 10);
    if (!v) throw nb::python_error();
    return nb::steal(v);
}

nb::object text_or_none(const char *text) { return text ? nb::object(nb::str(text)) : nb::none(); }

}  // namespace

nb::list catalogue_rows(nb::handle family_cls) {
    nb::object popular = family_cls.attr("POPULAR"), general = family_cls.attr("GENERAL_PURPOSE"),
               memory = family_cls.attr("MEMORY_OPTIMIZED"), accelerated = family_cls.attr("ACCELERATED_COMPUTING");
    nb::list rows;
    for (const Row &r : kRows) {
        nb::list families;
        for (const char *f = r.families; *f; ++f) {
            switch (*f) {
                case F_POP:
                    families.append(popular);
                    break;
                case F_GEN:
                    families.append(general);
                    break;
                case F_MEM:
                    families.append(memory);
                    break;
                case F_ACC:
                    families.append(accelerated);
                    break;
            }
        }
        nb::list regions;
        for (const char *const *name = kRegionLists[r.regions]; *name; ++name) regions.append(nb::str(*name));
        nb::list row;
        row.append(nb::str(r.cloud));
        row.append(nb::str(r.instance_type));
        row.append(number(r.power));
        row.append(number(r.cpu_cores));
        row.append(number(r.memory_gb));
        row.append(number(r.gpu_cores));
        row.append(text_or_none(r.local_ssd));
        row.append(text_or_none(r.network));
        row.append(families);
        row.append(regions);
        row.append(number(r.discount));
        rows.append(row);
    }
    return rows;
}

}  // namespace kvt::fleet_model
