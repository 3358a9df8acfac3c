#pragma once
// Access to the private broker of the `rabbitmq` CTest fixture
// (tests/fixtures/rabbitmq). Tests that use it are registered with
// `korvane_test(... FIXTURES rabbitmq DEPS korvane_test_support)`.

#include "reporting/amqp_connection.hpp"

#include <string>
#include <vector>

namespace korvane::testing {

/// The AMQP port of this build directory's fixture broker, read from
/// ${KORVANE_BUILD_DIR}/rabbitmq/port. Throws when the fixture is not running.
int rabbitmq_test_port();

/// The same broker's TLS listener, and the PEM file of the certificate it
/// presents (made by the fixture for 127.0.0.1, trusted nowhere else).
int rabbitmq_tls_port();
std::string rabbitmq_tls_ca_file();

/// Points the broker publisher's variables (RABBITMQ_HOST, _PORT, _USERNAME,
/// _PASSWORD) at the fixture broker with its loopback guest account.
void use_rabbitmq_fixture_env(int port);

/// Takes every message now in `queue` (acknowledged, so they are gone).
/// A queue that does not exist yields nothing.
std::vector<reporting::AmqpMessage> drain_messages(int port, const std::string& queue);
/// The bodies of drain_messages.
std::vector<std::string> drain_queue(int port, const std::string& queue);

/// Deletes the queue if it exists (a clean start for a test).
void delete_queue(int port, const std::string& queue);

/// Stops (false) or starts (true) the broker inside the fixture's node; the
/// port and the data stay (tests/fixtures/rabbitmq/app.sh). Other programs
/// using the fixture see the outage too: such tests run serially.
void set_rabbitmq_running(bool running);

}  // namespace korvane::testing
