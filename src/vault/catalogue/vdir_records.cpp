#include "vault/catalogue/vdir_records.hpp"

namespace qs {

using Json = nlohmann::ordered_json;

}  // namespace qs
