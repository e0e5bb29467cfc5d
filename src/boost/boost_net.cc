// The non-template parts of Asio, Asio's TLS layer and Beast: io_context and the reactor, socket
// operations, the TLS engine, Beast's parsers, zlib, SHA-1 and base64.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
