/*
 * Compiles, once, the JSON operations for SystemSnapshot and AppSettings that models_json.h
 * declares extern.
 */
#include "models_json.h"

namespace orvanite::json {

ORVANITE_RECORD_OPS(, models::SystemSnapshot)
ORVANITE_RECORD_OPS(, models::AppSettings)
template nlohmann::json to_stored<models::AppSettings>(const models::AppSettings&);
template Result<Recovered<models::AppSettings>> deserialize_recovering<models::AppSettings>(const nlohmann::json&);

}  // namespace orvanite::json
