// The JSON form of DNS-over-HTTPS as the testbed's resolver serves it:
//
//   GET /dns-query?name=<host>&type=A      (Accept: application/dns-json)
//
// A known name (ASCII case and one trailing dot ignored) gets
//   {"Status":0,"Question":[…],"Answer":[{"name":…,"type":1,"TTL":60,"data":"127.0.0.1"}]}
// with one A record per address, in the configured order; an unknown name
// gets {"Status":3,"Question":[…]} without Answer. type AAAA (or 28) gets no
// records unless the mode says otherwise; a missing type means A. The
// resolver asks for no API key. DohMode changes the answers for tests.
#pragma once

#include "testbed/https_server.hpp"
#include "testbed/misbehaviour.hpp"
#include "testbed/testbed_data.hpp"

#include <string>

namespace vexa::testbed {

inline constexpr unsigned kDnsTypeA = 1;
inline constexpr unsigned kDnsTypeCname = 5;
inline constexpr unsigned kDnsTypeAaaa = 28;

Reply dohAnswer(const Request& request, const TestbedData& data, DohMode mode);

// The body of a normal answer with "type" and "TTL" written as strings.
std::string dohWrongTypes(const Request& request, const TestbedData& data);

}  // namespace vexa::testbed
