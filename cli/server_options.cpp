#include "cli/server_options.h"

#include <sysexits.h>

#include <cctype>

namespace tavro::cli {
namespace {

// The detail after a colon, when there is one.
std::string with(std::string text, const std::string& detail) {
  return detail.empty() ? text : text + ": " + detail;
}

Verdict certificate(const Result& r) {
  const char* why = "was not accepted";
  std::string hint = " (use --cafile for a private CA, --fingerprint to pin it)";
  switch (r.tls) {
    // No CA file or pin makes a certificate's dates right: whoever runs the
    // server renews it, or this machine's clock is wrong.
    case TlsProblem::Expired:
      why = "has expired";
      hint = " (the server's administrator must renew it, unless this machine's clock is wrong)";
      break;
    case TlsProblem::NotYetValid:
      why = "is not valid yet";
      hint = " (this machine's clock may be wrong, else the server's administrator put it in use "
             "too early)";
      break;
    case TlsProblem::BadChain:
      why = "comes with a chain that is not valid";
      hint = " (the server's administrator must fix the chain it sends; --fingerprint pins the "
             "certificate instead)";
      break;
    case TlsProblem::WrongHost:
      why = "is for another name";
      hint = " (use --tls-host for the name it is for, --fingerprint to pin it)";
      break;
    case TlsProblem::UnknownIssuer:
      why = "comes from an issuer that is not trusted";
      break;
    case TlsProblem::SelfSigned:
      why = "signs itself and is not trusted";
      break;
    case TlsProblem::FingerprintMismatch:
      why = "is not the one pinned with --fingerprint";
      hint.clear();
      break;
    default:
      break;
  }
  // The library's detail names the certificate's own fault (the date, the
  // name it is for); the kind alone is what is left without one.
  const std::string reason =
      r.detail.empty() ? std::string("the server's certificate ") + why : r.detail;
  return {kExitCertificate, reason + hint + "; nothing was sent"};
}

// The smtp flag only picks the name of the upgrade command: STARTTLS for SMTP, STLS for POP3.
Verdict noTls(const Result& r, bool smtp) {
  const std::string upgrade = smtp ? "STARTTLS" : "STLS";
  switch (r.tls) {
    case TlsProblem::NotOffered:
      return {kExitNoTls, "the server does not offer " + upgrade + "; nothing was sent"};
    case TlsProblem::Refused:
      return {kExitNoTls, with("the server refused " + upgrade, r.detail) + "; nothing was sent"};
    case TlsProblem::NotTls:
      return {kExitNoTls, with("the server does not speak TLS", r.detail) +
                              "; is this a plain port? try --security starttls"};
    default:
      return {kExitNoTls, with("no secure connection could be made", r.detail)};
  }
}

bool isCertificateProblem(TlsProblem p) {
  switch (p) {
    case TlsProblem::Expired:
    case TlsProblem::NotYetValid:
    case TlsProblem::WrongHost:
    case TlsProblem::UnknownIssuer:
    case TlsProblem::SelfSigned:
    case TlsProblem::FingerprintMismatch:
    case TlsProblem::BadChain:
      return true;
    default:
      return false;
  }
}

}  // namespace

Security securityOf(const ConnectionArgs& args) {
  if (args.security == "tls") return Security::Tls;
  if (args.security == "starttls") return Security::StartTls;
  if (args.security == "none") return Security::None;
  // Empty or unknown text ends up here; no value is rejected.
  return Security::Default;
}

// digits counts across the whole text, so an even count means that a pair is complete. "ab:cd"
// passes the colon test at index 2, "a:bcd" fails it with one digit. Colons may be left out
// between some pairs and not others. The test for zero digits also keeps text[i - 1] from being
// read at index 0.
bool isFingerprint(std::string_view text) {
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      ++digits;
      continue;
    }
    // A colon only between two pairs of digits.
    if (c != ':' || digits == 0 || digits % 2 != 0 || text[i - 1] == ':' || i + 1 == text.size())
      return false;
  }
  // 64 hex digits are the 32 bytes of a SHA-256 hash.
  return digits == 64;
}

ServerOptions serverOptions(const ConnectionArgs& args, std::string user, std::string secret) {
  ServerOptions o;
  o.host = args.server;
  o.port = args.port;
  o.security = securityOf(args);
  o.verifyHost = args.tlsHost;
  o.caFile = args.caFile;
  o.fingerprint = args.fingerprint;
  o.insecure = args.insecure;
  o.user = std::move(user);
  o.secret = std::move(secret);
  o.token = args.oauth2;
  o.mechanism = args.mechanism;
  return o;
}

Verdict verdict(const Result& r, Security security, bool smtp) {
  switch (r.state) {
    case Result::Done:
      return {EX_OK, {}};
    case Result::Refused:
      if (smtp) return {EX_PROTOCOL, {}};
      return {EX_PROTOCOL, with("the server refused " + r.command, r.detail)};
    case Result::ConnectionLost:
      return {EX_UNAVAILABLE, r.detail.empty() ? "the connection was lost" : r.detail};
    case Result::TimedOut:
      // A client waiting for a greeting that a TLS port never sends.
      if (r.waited == Result::Waited::Greeting && security != Security::Tls)
        return {EX_TEMPFAIL, r.detail + " try --security tls"};
      return {EX_TEMPFAIL, r.detail};
    case Result::LimitExceeded:
      return {EX_PROTOCOL, r.detail};
    case Result::NotKept:
      return {EX_IOERR, r.detail};
    case Result::TlsFailed:
      return isCertificateProblem(r.tls) ? certificate(r) : noTls(r, smtp);
    case Result::LoginDenied:
      return {EX_NOPERM, with("login denied", r.detail)};
    case Result::LoginUnavailable:
      return {kExitNoLogin, with("no login is possible", r.detail) +
                                (security == Security::None ? "; try --security starttls" : "")};
    case Result::Stopped:
      // As the shells report an end by that signal.
      return {128 + r.signal, r.detail.empty() ? "stopped" : r.detail};
    case Result::ProtocolError:
      return {EX_PROTOCOL, with("the server broke the protocol", r.detail)};
    case Result::ServerUnproven:
      // A login that the server answered without knowing the password: the
      // credentials may be right, the server is not believed.
      return {EX_NOPERM, with("the server did not prove that it knows the password", r.detail) +
                             "; it may not be the server it claims to be: " +
                             (smtp ? "no message was sent" : "nothing was retrieved")};
    case Result::Idle:
    case Result::Running:
    case Result::Failed:
      break;
  }
  return {EX_SOFTWARE, r.detail.empty() ? "the session failed" : r.detail};
}

std::string serverName(const ServerOptions& options) {
  const int32_t port = options.port != 0                   ? options.port
                       : options.security == Security::Tls ? kSubmissionsPort
                                                           : kSubmissionPort;
  return options.host + ":" + std::to_string(port);
}

}  // namespace tavro::cli
