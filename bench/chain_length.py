#!/usr/bin/env python3
"""Estimates how many cycles a block costs in the library's compression loop.

MD5 is one dependency chain, so its speed is the length of that chain in the
machine code, not the number of instructions. This reads the disassembly of
the multi-block compression function (objdump, AT&T syntax, x86 or x86-64),
takes the loop body and replays it a few times with every register operation
(including a register-to-register move: several x86 cores do not elide them)
costing one cycle, a load five and a store forwarded to a later load five.
The growth per pass is the chain's length per 64-byte block. The 64 steps
cannot take fewer than 288 cycles (5 + 4 + 4 + 5 per group of four).

Usage: chain_length.py LIBRARY [--objdump PATH] [--max CYCLES]
Prints the cycles per block; with --max, exits 1 when they exceed CYCLES.
"""
import argparse
import re
import subprocess
import sys

FUNCTION = re.compile(r'^[0-9a-f]+ <md5_detail::compress\(unsigned int\*, '
                      r'unsigned char const\*, unsigned (long|int)\)>:$')
INSTRUCTION = re.compile(r'^\s+([0-9a-f]+):\t(\S+)\s*(.*)$')


def register_names():
    names = {}
    for n in 'abcd':
        for spelling in ('%e' + n + 'x', '%r' + n + 'x', '%' + n + 'x', '%' + n + 'l'):
            names[spelling] = n + 'x'
    for n in ('si', 'di', 'bp', 'sp'):
        for spelling in ('%e' + n, '%r' + n, '%' + n):
            names[spelling] = n
    for i in range(8, 16):
        for suffix in ('', 'd', 'w', 'b'):
            names['%%r%d%s' % (i, suffix)] = 'r%d' % i
    return names


REGISTERS = register_names()


def read_loop(disassembly):
    """The instructions of the function's loop, as (address, mnemonic, operands)."""
    body, inside = [], False
    for line in disassembly.splitlines():
        if FUNCTION.match(line):
            inside = True
            continue
        if inside:
            if not line.strip():
                break
            match = INSTRUCTION.match(line.split('#')[0])
            if match:
                body.append((int(match.group(1), 16), match.group(2), match.group(3).strip()))
    backward = [(address, operands) for address, mnemonic, operands in body
                if mnemonic.startswith('j') and mnemonic != 'jmp'
                and re.match(r'[0-9a-f]+\b', operands)
                and int(operands.split()[0], 16) < address]
    if not backward:
        sys.exit('chain_length: no multi-block compression loop found')
    end, target = backward[-1]
    start = int(target.split()[0], 16)
    return [i for i in body if start <= i[0] <= end]


def split_operands(text):
    operands, depth, current = [], 0, ''
    for ch in text:
        depth += ch == '('
        depth -= ch == ')'
        if ch == ',' and depth == 0:
            operands.append(current.strip())
            current = ''
        else:
            current += ch
    if current.strip():
        operands.append(current.strip())
    return operands


class Machine:
    def __init__(self):
        self.ready = {}   # register -> cycle its value is ready
        self.memory = {}  # address text -> cycle the stored value is ready

    def register(self, operand):
        return self.ready.get(REGISTERS.get(operand), 0)

    def address(self, operand):
        inside = re.search(r'\(([^)]*)\)', operand)
        parts = inside.group(1).split(',') if inside else []
        return max([self.register(p.strip()) for p in parts] + [0])

    def value(self, operand):
        if operand.startswith('$'):
            return 0
        if '(' in operand:
            return max(self.address(operand), self.memory.get(operand.replace(' ', ''), 0)) + 5
        return self.register(operand)

    def write(self, operand, cycle):
        if '(' in operand:
            self.memory[operand.replace(' ', '')] = cycle
        elif operand in REGISTERS:
            self.ready[REGISTERS[operand]] = cycle

    def run(self, loop):
        for _, mnemonic, text in loop:
            operands = split_operands(text)
            if (mnemonic.startswith(('j', 'nop', 'cmp', 'test', 'push', 'pop', 'cs', 'data16'))
                    or not operands):
                continue
            if mnemonic.startswith('lea'):
                self.write(operands[1], self.address(operands[0]) + 1)
            elif mnemonic.startswith('mov'):
                source, target = operands
                self.write(target, self.value(source) + (0 if '(' in source else 1))
            elif len(operands) == 1:
                self.write(operands[0], self.value(operands[0]) + 1)
            elif len(operands) == 2:
                source, target = operands
                if mnemonic.startswith(('xor', 'sub')) and source == target:
                    self.write(target, 0)
                else:
                    self.write(target, max(self.value(source), self.value(target)) + 1)
            else:
                self.write(operands[-1], self.value(operands[-2]) + 3)
        return max(list(self.ready.values()) + list(self.memory.values()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('library')
    parser.add_argument('--objdump', default='objdump')
    parser.add_argument('--max', type=int)
    args = parser.parse_args()
    disassembly = subprocess.run([args.objdump, '-d', '-C', '--no-show-raw-insn', args.library],
                                 check=True, capture_output=True, text=True).stdout
    loop = read_loop(disassembly)
    machine = Machine()
    ends = [machine.run(loop) for _ in range(4)]
    cycles = ends[-1] - ends[-2]
    print('%d instructions in the loop, %d cycles per block on the chain' % (len(loop), cycles))
    if args.max is not None and cycles > args.max:
        print('chain_length: longer than %d cycles per block' % args.max)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
