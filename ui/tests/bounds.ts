// How long the interface's tests wait, as the program's own suites do.

// Every wait for an event (a locator, a function, a navigation, the browser's start): the bound of a test
// that has gone wrong, never a guess at how long the event takes on a busy machine.
export const EVENT_WAIT_MS = 60_000;

// A whole test or hook: the outer cap, as CTest's time-out is for a suite; a wait inside it that never ends
// reports at EVENT_WAIT_MS first, with what it waited for.
export const TEST_BOUND_MS = 300_000;
