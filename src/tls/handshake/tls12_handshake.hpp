// The TLS 1.0, 1.1 and 1.2 handshake of a TlsClient connection (RFC 2246,
// 4346, 5246; ECDHE of RFC 8422; extended master secret of RFC 7627), from
// the ServerHello on. No I/O: the connection (tls_client.cpp) reads records
// and cuts handshake messages, and hands each one here; what this side sends
// goes through the connection's record layer into its output.
//
// A full handshake only, never a resumption:
//
//   ServerHello               checked by start()
//   Certificate               chain verified, pin checked, key fit for the suite,
//                             its key usage allowing what the suite has it do
//   CertificateStatus         only when status_request was answered; optional
//   ServerKeyExchange         ECDHE suites: a named curve we offered, signed
//   CertificateRequest        answered with an empty Certificate
//   ServerHelloDone
//                             -> [Certificate] ClientKeyExchange
//                                ChangeCipherSpec Finished
//   NewSessionTicket          only when session_ticket was answered, and then
//                             required (RFC 5077 section 3.3); not kept
//   ChangeCipherSpec          a record, handed here by the connection
//   Finished                  checked
//
// After it the handshake object is gone (the connection drops it with its
// key pair and secrets); checkPostHandshakeMessage() tells the connection
// what to make of a handshake message then: a HelloRequest is answered with
// a warning no_renegotiation alert (renegotiation is refused, RFC 5746
// section 4.2 leaves that to the client); any other handshake message is
// unexpected_message.
//
// Every failure is a tls error naming the alert the connection sends.
#pragma once

#include "common/error.hpp"
#include "tls/handshake/connection_parameters.hpp"
#include "tls/handshake/server_messages.hpp"
#include "tls/hello/client_hello.hpp"
#include "tls/record/record_layer.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace vexa::tls {

class Tls12Handshake {
 public:
  // What the handshake works on; all of it belongs to the connection and
  // outlives the handshake.
  struct Connection {
    const TlsClientOptions& options;
    const ClientHelloState& hello;
    RecordLayer& records;
    RecordBuffer& output;
    NegotiatedParameters& negotiated;
  };

  // Takes over after a ServerHello that selected `version` (kTls10 ...
  // kTls12), a version the ClientHello offered and which passed the
  // downgrade checks. Checks the rest of the ServerHello: the suite (offered,
  // a TLS 1.0-1.2 suite usable with `version`), the session id (no
  // resumption), the compression method and every extension. `clientHello`
  // and `serverHello` are the two messages whole, the first of the
  // transcript. Switches the record layer to TLS 1.2 change_cipher_spec
  // handling and the negotiated record version.
  static Result<std::unique_ptr<Tls12Handshake>> start(Connection connection, uint16_t version,
                                                       const ServerHello& parsed,
                                                       std::span<const uint8_t> clientHello,
                                                       std::span<const uint8_t> serverHello);
  ~Tls12Handshake();

  // One handshake message of the server's flights.
  Result<void> onHandshakeMessage(const HandshakeMessage& message);
  // The server's change_cipher_spec record, which the record layer hands up
  // only where expectChangeCipherSpec() allowed it; `messageBuffered` tells
  // that a partial handshake message sits before it (a message may not span
  // a key change).
  Result<void> onChangeCipherSpec(bool messageBuffered);
  // True once the server's Finished verified.
  bool complete() const;
  // A handshake message after the handshake: success for a HelloRequest,
  // which the connection answers with a warning no_renegotiation alert;
  // decode_error for one with a body; unexpected_message for any other.
  static Result<void> checkPostHandshakeMessage(const HandshakeMessage& message);

  std::string_view stateName() const;

 private:
  class Impl;
  explicit Tls12Handshake(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexa::tls
