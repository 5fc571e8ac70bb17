"""expectations.check judges every real-firmware run: it must pass a good
debug console and name each way a bad one differs.

  python3 -m unittest test_firmware.runner.expectations_test
"""
import unittest

from . import expectations

# The secure-boot run: a plain sequence, no serial or kernel log checks.
RUN = "secure-boot"
# After each BOOT line the test application logs the processor's vector
# state and the firmware's Secure Boot variables.
DEFAULT_MODEL = "OBSERVED vector-state avx 0 osxsave 0 xcr0 0x0 wide no"
SECURE_BOOT_ON = "OBSERVED secure-boot SecureBoot 1 SetupMode 0"
GOOD = ["BOOT secure-boot phase 1", DEFAULT_MODEL, SECURE_BOOT_ON,
        *[f"RESULT secure-boot PASS check {n}" for n in range(5)], "DONE"]


def problems(lines, exit_code=0):
    return expectations.check(RUN, lines, "", exit_code)


class CheckTest(unittest.TestCase):
    def assert_one_problem(self, lines, start):
        found = problems(lines)
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith(start), found)

    def test_good_run_passes(self):
        self.assertEqual(problems(GOOD), [])

    def test_missing_line_fails(self):
        self.assert_one_problem(GOOD[:4] + GOOD[5:], "missing, in order: ^RESULT secure-boot PASS")

    def test_fail_result_fails(self):
        lines = list(GOOD)
        lines[3] = "RESULT secure-boot FAIL check 1"
        found = problems(lines)
        self.assertIn("failed: RESULT secure-boot FAIL check 1", found)

    def test_fault_fails(self):
        self.assert_one_problem(GOOD[:-1] + ["FAULT vector 14", "DONE"], "fault: FAULT vector 14")

    def test_lines_out_of_order_fail(self):
        self.assert_one_problem(GOOD[1:-1] + [GOOD[0], "DONE"], "missing, in order: ^RESULT secure-boot PASS")

    def test_missing_done_fails(self):
        self.assert_one_problem(GOOD[:-1], "the guest did not finish with DONE")

    def test_time_limit_fails(self):
        self.assertIn("QEMU was stopped by the time limit", problems(GOOD, exit_code=124))

    def test_missing_vector_state_fails(self):
        self.assert_one_problem([line for line in GOOD if line != DEFAULT_MODEL], "no OBSERVED vector-state line")

    def test_processor_of_the_other_model_fails(self):
        lines = [line.replace(DEFAULT_MODEL, "OBSERVED vector-state avx 1 osxsave 1 xcr0 0x7 wide yes")
                 for line in GOOD]
        self.assert_one_problem(lines, "not the default CPU model")

    def test_secure_boot_run_without_secure_boot_fails(self):
        for state in ("SecureBoot 0 SetupMode 1", "SecureBoot 0 SetupMode 0", "SecureBoot 255 SetupMode 255"):
            with self.subTest(state=state):
                lines = [line.replace(SECURE_BOOT_ON, f"OBSERVED secure-boot {state}") for line in GOOD]
                self.assert_one_problem(lines, "Secure Boot is not on in a Secure Boot run")

    def test_boot_without_secure_boot_state_fails(self):
        self.assert_one_problem([line for line in GOOD if line != SECURE_BOOT_ON],
                                "0 Secure Boot state line(s) for 1 boot(s)")

    def test_copies_wider_than_the_model_allows_fail(self):
        lines = GOOD[:2] + ["OBSERVED driver-boot-vector-bytes 16 at the start"] + GOOD[2:-1] + \
            ["OBSERVED driver-boot-vector-bytes 32 after the scenario", "DONE"]
        self.assert_one_problem(lines, "the driver's boot vector bytes on the default CPU model after the scenario: 32")

    def test_a_choice_not_made_at_the_entry_fails(self):
        lines = GOOD[:2] + ["OBSERVED driver-boot-vector-bytes 0 at the start"] + GOOD[2:-1] + \
            ["OBSERVED driver-boot-vector-bytes 16 after the scenario", "DONE"]
        self.assert_one_problem(lines, "the driver's boot vector bytes on the default CPU model at the start: 0")

    def test_a_boot_without_the_driver_passes(self):
        lines = GOOD[:2] + ["OBSERVED driver-boot-vector-bytes unknown at the start"] + GOOD[2:-1] + \
            ["OBSERVED driver-boot-vector-bytes unknown after the scenario", "DONE"]
        self.assertEqual(problems(lines), [])

    def test_a_driver_loaded_after_the_start_takes_the_applications_avx_state(self):
        avx = "OBSERVED vector-state avx 1 osxsave 1 xcr0 0x7 wide yes"
        runs = dict(expectations.RUNS, **{RUN: dict(expectations.RUNS[RUN], cpu="max")})
        for later, found in [("32", []), ("16", ["the driver's boot vector bytes on the max CPU model after the "
                                                 "scenario: 16, expected 32"])]:
            with self.subTest(later=later):
                lines = [GOOD[0], avx, "OBSERVED driver-boot-vector-bytes unknown at the start"] + GOOD[2:-1] + \
                    [f"OBSERVED driver-boot-vector-bytes {later} after the scenario", "DONE"]
                self.assertEqual(expectations.check(RUN, lines, "", 0, runs=runs), found)

    def test_string_copies_on_a_model_not_meant_for_them_fail(self):
        lines = GOOD[:2] + ["OBSERVED driver-boot-vector-bytes 16 at the start",
                            "OBSERVED driver-forward-string-copies 0 at the start"] + GOOD[2:-1] + \
            ["OBSERVED driver-boot-vector-bytes 16 after the scenario",
             "OBSERVED driver-forward-string-copies 1 after the scenario", "DONE"]
        self.assert_one_problem(lines, "the driver's forward string copies on the default CPU model after the "
                                "scenario: 1")

    def test_loops_on_the_model_meant_for_string_copies_fail(self):
        family_1a = "OBSERVED vector-state avx 1 osxsave 1 xcr0 0x7 wide yes"
        lines = [GOOD[0], family_1a, "OBSERVED driver-boot-vector-bytes 16 at the start"] + GOOD[2:-1] + \
            ["OBSERVED driver-boot-vector-bytes 16 after the scenario",
             "OBSERVED driver-forward-string-copies 0 after the scenario", "DONE"]
        runs = dict(expectations.RUNS, **{RUN: dict(expectations.RUNS[RUN], cpu=expectations.FAMILY_1A)})
        found = expectations.check(RUN, lines, "", 0, runs=runs)
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith("the driver's forward string copies on the max,family=26 CPU model "
                                            "after the scenario: 0"), found)


if __name__ == "__main__":
    unittest.main()
