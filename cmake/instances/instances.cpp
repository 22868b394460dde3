// The instantiations that the headers beside this file declare for every file
// built without optimisation.
#define CV_JSON_INSTANCES_DEFINE
#define CV_REGEX_INSTANCES_DEFINE
#include <nlohmann/json.hpp>
#include <regex>

CV_JSON_INSTANCES()
CV_REGEX_INSTANCES()
