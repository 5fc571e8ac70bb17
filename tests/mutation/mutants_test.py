"""Where the mutation runner plants faults: each case is a small source and
the changes it must (or must not) yield."""
import unittest

from mutants import find_mutants


def changes(text, path="core/sample.cpp"):
    return [mutant.change for mutant in find_mutants(path, text)]


# (name, source, changes that must appear, changes that must not)
CASES = [
    ("comments and strings are not code",
     'VOID F(VOID) {\n  // a < b\n  G(u"x == y"); /* c != d */\n}\n',
     ["statement 'G(u\"x == y\");' -> ';'"], ["comparison '<' -> '<='", "comparison '==' -> '!='"]),
    ("a for header's clauses are not statements",
     "VOID F(UINTN N) {\n  for (UINTN I = 0; I < N; I++) {\n    G(I);\n  }\n}\n",
     ["comparison '<' -> '<='", "statement 'G(I);' -> ';'"], ["statement 'I < N;' -> ';'", "statement 'I++) {'"]),
    ("only the first number of a GUID",
     "inline constexpr EFI_GUID X_GUID = {\n    0x1234, 0x5678, 0x9ABC, {0x01, 0x02}};\n",
     ["literal '0x1234' -> '0x1235'"], ["literal '0x5678' -> '0x5679'", "literal '0x01' -> '0x00'"]),
    ("static assertions are left to the build",
     'static_assert(sizeof(X) == 28, "size");\n#define LIMIT 50U\n',
     ["literal '50U' -> '51U'"], ["literal '28' -> '29'", "comparison '==' -> '!='"]),
    ("template arguments are not comparisons",
     "VOID F(VOID) {\n  Copy<WIDE>(A, B);\n}\n",
     ["statement 'Copy<WIDE>(A, B);' -> ';'"], ["comparison '<' -> '<='", "comparison '>' -> '>='"]),
    ("an early return goes, the last one stays",
     "EFI_STATUS F(BOOLEAN A) {\n  if (A) {\n    return EFI_NOT_FOUND;\n  }\n  return EFI_SUCCESS;\n}\n",
     ["jump 'return EFI_NOT_FOUND;' -> ';'", "condition '(A)' -> '(!(A))'",
      "status 'EFI_SUCCESS' -> 'EFI_UNSUPPORTED'"], ["jump 'return EFI_SUCCESS;' -> ';'"]),
    ("a braceless if's jump and a write through an out parameter",
     "VOID F(UINTN *Out, BOOLEAN A) {\n  if (A) return;\n  *Out = 1;\n}\n",
     ["jump 'return;' -> ';'", "statement '*Out = 1;' -> ';'"], []),
    ("literals keep their form",
     "#define A 0x00010000U\n#define B 1\n#define C TRUE\n",
     ["literal '0x00010000U' -> '0x00010001U'", "literal '1' -> '0'", "literal 'TRUE' -> 'FALSE'"], []),
    ("statuses and statements only in sources",
     "#define X EFI_SUCCESS\ninline VOID F(VOID) {\n  G();\n}\n",
     [], ["status 'EFI_SUCCESS' -> 'EFI_UNSUPPORTED'", "statement 'G();' -> ';'"]),
]


class MutationSites(unittest.TestCase):
    def test_cases(self):
        for name, source, present, absent in CASES:
            path = "include/sample.h" if name.startswith("statuses") else "core/sample.cpp"
            found = changes(source, path)
            with self.subTest(name):
                for change in present:
                    self.assertIn(change, found)
                for change in absent:
                    self.assertFalse([item for item in found if item.startswith(change)], found)

    def test_keys_survive_line_shifts_and_tell_twins_apart(self):
        source = "VOID F(VOID) {\n  G(1);\n  G(1);\n}\n"
        keys = [mutant.key for mutant in find_mutants("core/sample.cpp", source)]
        shifted = [mutant.key for mutant in find_mutants("core/sample.cpp", "\n\n" + source)]
        self.assertEqual(keys, shifted)
        self.assertEqual(len(keys), len(set(keys)))

    def test_each_mutant_changes_only_its_site(self):
        source = "VOID F(UINTN A) {\n  if (A < 2) {\n    G();\n  }\n}\n"
        for mutant in find_mutants("core/sample.cpp", source):
            mutated = mutant.apply(source)
            with self.subTest(mutant.change):
                self.assertEqual(mutated[:mutant.start], source[:mutant.start])
                self.assertEqual(mutated[mutant.start + len(mutant.replacement):], source[mutant.end:])


if __name__ == "__main__":
    unittest.main()
