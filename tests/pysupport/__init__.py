"""What the script-driven suites, the window tests and the benchmarks share.

  events   the one bound of every wait (EVENT_WAIT) and the waits that end at their event
  road     bridge-driver run whole or one call at a time, the fakes as processes, private buses, packages
  harness  the window tests: a private home, the real program, X queries and a small WebDriver client
  proxy    an HTTP proxy on loopback that tunnels CONNECT requests and remembers what it was asked

The test build names the tests folder in PYTHONPATH for every suite it registers and every benchmark target;
a script run by hand is run with PYTHONPATH=tests from the checkout."""
