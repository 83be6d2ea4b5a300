// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Links as the user names them on the command line: what is taken, and what each refusal says.
#include "Host/kavrion/link_address.h"

#include <gtest/gtest.h>

#include <string>

#include "Host/kavrion/errors.h"

namespace kavrion {
namespace {

// Runs CheckLinkSpec over link strings of the four kinds: serial, slcan, socketcan and socketcand.
// Accepted strings must pass without an exception. Refused ones must throw BadInput with a text
// that matches the table to the letter, so rewording a message means changing its row here too.
TEST(LinkSpec, EveryKindIsTakenWithAndWithoutItsOptionalParts) {
  // Separators may also occur inside a part. In "serial:/dev/serial@usb@115200" the rate follows
  // the last @, since "usb@115200" would not be a number, and the brackets keep the colons of
  // "[::1]" apart from the one before the port.
  for (const char* spec : {"serial:/dev/ttyACM0", "serial:/dev/ttyACM0@921600", "serial:/dev/serial@usb@115200",
                           "slcan:/dev/ttyACM1", "slcan:/dev/ttyACM1@250000", "socketcan:can0",
                           "socketcand:localhost:29536", "socketcand:10.0.0.2:29536/can1", "socketcand:[::1]:29536"}) {
    SCOPED_TRACE(spec);
    EXPECT_NO_THROW(CheckLinkSpec(spec));
  }
}

TEST(LinkSpec, EachRefusalNamesTheLinkAndWhatIsWrong) {
  const struct {
    const char* spec;
    const char* says;
  } cases[] = {
      {"/dev/ttyACM0",
       "link '/dev/ttyACM0': expected serial:PATH[@BAUD], socketcan:IFACE, slcan:PATH[@BITRATE] or "
       "socketcand:HOST:PORT[/CHANNEL]"},
      {"usb:/dev/ttyACM0", "link 'usb:/dev/ttyACM0': unknown kind 'usb' (serial, socketcan, slcan, socketcand)"},
      {"serial:", "link 'serial:': no path"},
      {"serial:@57600", "link 'serial:@57600': no path"},
      {"serial:/dev/ttyACM0@fast", "link 'serial:/dev/ttyACM0@fast': 'fast' is not a rate"},
      {"serial:/dev/ttyACM0@0", "link 'serial:/dev/ttyACM0@0': '0' is not a rate"},
      {"serial:/dev/ttyACM0@", "link 'serial:/dev/ttyACM0@': '' is not a rate"},
      {"slcan:/dev/ttyACM1@500k", "link 'slcan:/dev/ttyACM1@500k': '500k' is not a rate"},
      {"slcan:", "link 'slcan:': no path"},
      {"socketcan:", "link 'socketcan:': no interface"},
      {"socketcand:localhost", "link 'socketcand:localhost': expected socketcand:HOST:PORT[/CHANNEL]"},
      {"socketcand::29536", "link 'socketcand::29536': expected socketcand:HOST:PORT[/CHANNEL]"},
      {"socketcand:localhost:29536/", "link 'socketcand:localhost:29536/': expected socketcand:HOST:PORT[/CHANNEL]"},
      {"socketcand:localhost:http", "link 'socketcand:localhost:http': 'http' is not a port"},
      {"socketcand:localhost:0", "link 'socketcand:localhost:0': '0' is not a port"},
  };
  // An exception other than BadInput is not caught below, so it fails the test and skips the
  // remaining rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    try {
      CheckLinkSpec(c.spec);
      // Reached only when nothing was thrown; the failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "taken";
    } catch (const BadInput& e) {
      // The std::string makes this a comparison of text; two char pointers would be compared by
      // address.
      EXPECT_EQ(std::string(e.what()), c.says);
    }
  }
}

}  // namespace
}  // namespace kavrion
