#pragma once
// The admin endpoint: a plain-HTTP listener on loopback through which other processes (the demo,
// end-to-end tests) set faults and make changes "by another client". Every request carries the
// admin token printed at start, as "X-Admin-Token: <token>" or "?token=<token>"; anything else is
// refused with 403.
//
// Requests (parameters in the query, percent-encoded; paths are storage paths without leading
// '/'; replies are text/plain, 200 on success, 400 for bad parameters, 404 unknown account):
//
//   POST /fault?kind=<name>[&method=PUT][&path=/a/b][&prefix=1][&count=1][&status=507]
//              [&bytes=N][&delay-ms=N][&text=...][&operation=getAuthToken]
//              [&client-id=C]  (only requests whose X-Varqo-ClientId is C)
//        kind names as FaultRegistry::kindFromName; count -1 = until cleared
//   POST /faults/clear
//   POST /skew?seconds=N                                   clock skew (may be negative)
//   POST /journal?account=A&type=Modified&uri=..[&detail=..][&timestamp=YYYY-MM-DD HH:MM:SS]
//              [&modify-time=..][&uri-id=..][&detail-id=..][&client-id=..][&is-dir=1][&repeat=N]
//   POST /file?account=A&path=P[&modified=YYYY-MM-DD HH:MM:SS]    body = content; create/modify
//   POST /mkcol?account=A&path=P
//   POST /move?account=A&from=P&to=Q
//   POST /copy?account=A&from=P&to=Q
//   POST /delete?account=A&path=P
//   POST /flush?account=A&path=P
//   POST /account?name=A[&password=..][&quota=N][&flags=locked,unpaid,needs-update]
//   GET  /journal?account=A                                 the journal, one entry per line
//   GET  /ping
// Changes are journaled with the configured other-client id unless client-id is given.

#include "Tools/StorageServer/ServerHttp.h"

namespace StorageServer {

// Answers one admin request (token already checked or not: this checks it).
void handleAdminRequest(Server& server, Request& request, Response& response);

// The query parameters of a target ("a=1&b=x%20y" after '?'), percent-decoded, '+' as blank.
std::vector<std::pair<std::string, std::string>> parseQuery(const std::string& target);

} // namespace StorageServer
