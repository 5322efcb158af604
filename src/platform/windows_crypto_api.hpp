// Windows' CryptoAPI (the system certificate stores) beside OpenSSL, for the
// Windows sources that use both: wincrypt.h names some of its types like
// OpenSSL's (X509_NAME and others, as macros), so it comes first and those
// names go, and OpenSSL's declarations, included after this header, stand.
#pragma once

#if !defined(_WIN32)
#error "windows_crypto_api.hpp is for Windows sources only"
#endif

#include <windows.h>

#include <wincrypt.h>
#undef X509_NAME
#undef X509_EXTENSIONS
#undef X509_CERT_PAIR
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE
