// The central server API as the testbed serves it:
//
//   GET  /cities                   200, JSON list of city names (or null)
//   GET  /get-server?city=<city>   200, {"domain":…,"port":…,"user_key":…};
//                                  404 with a text body for an unknown city
//   POST /api/heartbeat            {"user_key":…} → 200 {"status":"ok"}
//   POST /verify-code              {"code":…} → 200 {"valid":true} for a known
//                                  code, 403 {"valid":false} for another one
//   GET  /allowed-sites            200, JSON list of host patterns (or null)
//
// Every request must carry the header X-API-Key with the expected key, else
// the answer is 401 with a short text body. A malformed request gets 400,
// another method 405, another path 404, all with text bodies.
#pragma once

#include "testbed/https_server.hpp"
#include "testbed/testbed_data.hpp"

#include <string>

namespace vexa::testbed {

Reply centralAnswer(const Request& request, const TestbedData& data);

// The body of the same answer with members of the wrong JSON type: the port
// as a string, "valid" as a string, lists of numbers instead of names.
std::string centralWrongTypes(const Request& request, const TestbedData& data);

}  // namespace vexa::testbed
