#pragma once

// A stand-in for PortAudio's stream close in the test program that links this: it forwards to
// PortAudio's own, except that the next `count` closes fail with "Internal PortAudio error" and
// leave the stream as it was (running or stopped, its callback still called), as a close does
// whose abort of the stream failed.

namespace vantoli::test {

void fail_next_pa_closes(int count);
// Closes failed so far by the stand-in.
int failed_pa_closes();

}  // namespace vantoli::test
