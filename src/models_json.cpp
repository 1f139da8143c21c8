#include "models_json.h"

namespace orvanite::json {

ORVANITE_RECORD_OPS(, models::SystemSnapshot)
ORVANITE_RECORD_OPS(, models::AppSettings)
template nlohmann::json to_stored<models::AppSettings>(const models::AppSettings&);

}  // namespace orvanite::json
