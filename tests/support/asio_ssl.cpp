// Asio's compiled TLS parts, for the test fakes that speak TLS (the gateway itself has none).
#include <boost/asio/ssl/impl/src.hpp>
