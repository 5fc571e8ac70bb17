"""expectations.check judges every real-firmware run: it must pass a good
debug console and name each way a bad one differs.

  python3 -m unittest test_firmware.runner.expectations_test
"""
import unittest

from . import expectations

# The secure-boot run: a plain sequence, no serial or kernel log checks.
RUN = "secure-boot"
GOOD = ["BOOT secure-boot phase 1", *[f"RESULT secure-boot PASS check {n}" for n in range(5)], "DONE"]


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
        self.assert_one_problem(GOOD[:3] + GOOD[4:], "missing, in order: ^RESULT secure-boot PASS")

    def test_fail_result_fails(self):
        lines = list(GOOD)
        lines[2] = "RESULT secure-boot FAIL check 1"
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


if __name__ == "__main__":
    unittest.main()
