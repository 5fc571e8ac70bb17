#!/usr/bin/env python3
"""Writes the seed corpora: a few inputs per target in the layout each
target reads (see the Read* functions of fuzz/*_fuzz.cpp). Run it again
after changing a layout; the files it writes are kept in the repository."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
P, S, R = 1, 2, 4  # the flag choice bits the capsule services target reads


def u8(*values):
    return bytes(values)


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value)


def u64(value):
    return struct.pack("<Q", value)


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# capsule_services: firmware, then operations of capsules.
def firmware(service=True, instances=1, scratch=None):
    data = u8((1 if service else 0) | (4 if scratch is not None else 0))
    if service:
        data += u8(0, 0, 0)  # answer, save status, invoke status
    data += u8(instances)
    for _ in range(instances):
        data += u8(0, 0, 0, 0, 0, 0) + u64(0x100000)  # prepare, 3 stages, submit, query, size
    if scratch is not None:
        data += u8(scratch)  # the scratch variable's size
    return data + u8(0)  # volume status


def capsule(guid, flags, size, header=0):
    body = bytes((i * 3) & 0xFF for i in range(min(size - 28, 32)))
    return u8(guid, flags, header, 0) + u16(size - 28) + body


def operation(kind, capsules):
    return u8(kind, 0, len(capsules)) + b"".join(capsules)


def capsule_services():
    persist = capsule(0, P | S | R, 100)
    write("capsule_services", "persist_and_reset", firmware() + u8(0) + operation(0, [persist]))
    write("capsule_services", "persist_at_runtime", firmware() + u8(0) + operation(0x20, [persist]))
    grouped = [capsule(0, P | S, 60), capsule(1, P | S, 45), capsule(0, P | S, 33), capsule(2, P, 40)]
    write("capsule_services", "persist_grouped", firmware() + u8(0) + operation(0, grouped))
    write("capsule_services", "fallback_to_update_protocol",
          u8(1, 0, 2, 0, 1) + u8(0, 0, 0, 0, 0, 0) + u64(0x200000) + u8(0) + u8(0) + operation(0, [persist]))
    immediate = [capsule(0, 0, 300), capsule(1, P, 5000)]
    write("capsule_services", "immediate", firmware(scratch=48) + u8(0) + operation(0, immediate))
    write("capsule_services", "queries", firmware() + u8(2) + operation(1, grouped) + operation(0x21, immediate)
          + operation(1, [capsule(0, 0, 28)]))


# ready_to_boot: options, answer, statuses, signals, failures, block.
def block_capsule(guid, size):
    return u8(guid) + u32(P) + u8(size - 28)


def ready_to_boot():
    head = u8(0, 0, 0, 0, 1, 0)  # service, answer, status, invoke status, two signals, no failures
    write("ready_to_boot", "one_capsule", head + u8(0) + block_capsule(0, 64) + u8(0))
    runs = [block_capsule(0, 29), block_capsule(0, 33), block_capsule(1, 40), block_capsule(0, 50)]
    write("ready_to_boot", "runs_unaligned", head + u8(len(runs) - 1) + b"".join(runs) + u8(0))
    write("ready_to_boot", "truncated", head + u8(1) + block_capsule(0, 40) + block_capsule(1, 40) + u8(1, 3))
    write("ready_to_boot", "oversized_first", head + u8(0) + block_capsule(0, 40) + u8(2) + u32(0x100000))
    write("ready_to_boot", "trailing_bytes", head + u8(0) + block_capsule(2, 30) + u8(3, 5))
    write("ready_to_boot", "null_buffer", u8(2, 0, 0, 0, 0, 0) + u8(0) + block_capsule(0, 64) + u8(0))
    raw = bytes(range(16)) + u32(28) + u32(P | S) + u32(40) + bytes(12)
    write("ready_to_boot", "raw", head + u8(0xC0) + raw)
    write("ready_to_boot", "install_fails", u8(0, 0, 0, 0, 0, 1, 0, 1) + u8(2)
          + block_capsule(0, 40) + block_capsule(1, 40) + block_capsule(2, 40) + u8(0))


# ready_to_lock: options, resume context, lock box, HOB list, failures.
def resume_context():
    fields = u64(0x7000) + u64(0x8000) + u64(0x1000)
    return u8(0) + bytes(16) + fields  # 40 bytes


def ready_to_lock():
    lock_box = u8(1 | 2) + u8(7) + u8(40) + bytes(16) + u64(0xA000) + u64(0xB000) + u64(0x2000) + u8(0)
    cpu = lambda bits: u8(1, 0, bits)
    write("ready_to_lock", "reuse", u8(0) + resume_context() + lock_box + cpu(39) + u8(0))
    write("ready_to_lock", "fresh_36_bits", u8(2) + resume_context() + u8(1, 2) + u8(0, 0, 56) + u8(0))
    write("ready_to_lock", "fresh_40_bits", u8(2) + resume_context() + cpu(40) + u8(0))
    write("ready_to_lock", "wide_capped", u8(2) + resume_context() + cpu(52) + u8(0))
    write("ready_to_lock", "lock_after_entry", u8(1) + resume_context() + u8(1) + u8(7) + u8(4, 0x80) + cpu(39) + u8(0))
    write("ready_to_lock", "short_cpu_hob", u8(2) + resume_context() + u8(2, 1, 12, 0, 41) + u8(0))
    write("ready_to_lock", "no_hob_list", u8(6) + resume_context() + cpu(40) + u8(0))


if __name__ == "__main__":
    capsule_services()
    ready_to_boot()
    ready_to_lock()
