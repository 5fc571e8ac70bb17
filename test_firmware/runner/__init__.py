"""The real-firmware runner: python3 -m test_firmware.runner.run_e2e from the
repository's root."""
