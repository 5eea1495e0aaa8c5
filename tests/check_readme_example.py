#!/usr/bin/env python3
"""Checks the README's example as a reader would take it.

The README's C++ block must be examples/hash_and_decode.cpp as it stands; the
built example, run as the README's console block shows, must print what that
block shows. With --compile-in, each README line that starts with "c++ " is
also run as it is written, from a scratch folder laid out like the source
tree (examples/, include/, and build/release standing for this build), with
PKG_CONFIG_PATH pointing at an installed copy of the library; after each,
the program it built is run as the console block shows.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

FENCE = re.compile(r'^```(\w*)\n(.*?)^```$', re.MULTILINE | re.DOTALL)


def blocks(readme, language):
    return [body for fence, body in FENCE.findall(readme) if fence == language]


def console_run(readme):
    """The README's run of the example: its arguments and the output shown."""
    for body in blocks(readme, 'console'):
        first, _, output = body.partition('\n')
        if first.startswith('$ ./hash_and_decode'):
            return shlex.split(first[len('$ ./hash_and_decode'):]), output
    sys.exit('README: no console block that runs ./hash_and_decode')


def expect_output(command, expected, **options):
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0 or result.stdout != expected:
        sys.exit('%s exited %d and printed\n%s%s\nwhere the README shows\n%s'
                 % (' '.join(command), result.returncode, result.stdout, result.stderr, expected))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--readme', required=True)
    parser.add_argument('--example', required=True, help='examples/hash_and_decode.cpp')
    parser.add_argument('--program', required=True, help='the example as the build made it')
    parser.add_argument('--emulator', default='',
                        help='command that runs the target\'s programs, as a CMake list')
    parser.add_argument('--compile-in', help='scratch folder for the README\'s compile lines')
    parser.add_argument('--source', help='the source tree')
    parser.add_argument('--build', help='this build\'s folder')
    parser.add_argument('--pkgconfig', help='the installed copy\'s pkgconfig folder')
    arguments = parser.parse_args()

    with open(arguments.readme, encoding='utf-8') as file:
        readme = file.read()
    with open(arguments.example, encoding='utf-8') as file:
        example = file.read()
    if example not in blocks(readme, 'cpp'):
        sys.exit('README: no C++ block equals %s; quote it whole' % arguments.example)

    program_arguments, expected = console_run(readme)
    emulator = arguments.emulator.split(';') if arguments.emulator else []
    expect_output(emulator + [arguments.program] + program_arguments, expected)
    if not arguments.compile_in:
        return

    compile_lines = [line for body in blocks(readme, 'sh') for line in body.splitlines()
                     if line.startswith('c++ ')]
    if not compile_lines:
        sys.exit('README: no compile line (a sh block line that starts with "c++ ")')
    work = arguments.compile_in
    os.makedirs(os.path.join(work, 'build'), exist_ok=True)
    for name, target in (('examples', os.path.join(arguments.source, 'examples')),
                         ('include', os.path.join(arguments.source, 'include')),
                         (os.path.join('build', 'release'), arguments.build)):
        link = os.path.join(work, name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)
    environment = dict(os.environ, PKG_CONFIG_PATH=arguments.pkgconfig or '')
    # An installed copy outside the loader's paths is found as after ldconfig.
    library_path = os.path.dirname(arguments.pkgconfig or '')
    for line in compile_lines:
        built = os.path.join(work, 'hash_and_decode')
        if os.path.exists(built):
            os.remove(built)
        result = subprocess.run(['sh', '-c', line], cwd=work, env=environment,
                                capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit('README compile line failed:\n%s\n%s%s' % (line, result.stdout, result.stderr))
        run_environment = environment
        if 'pkg-config' in line:
            run_environment = dict(environment, LD_LIBRARY_PATH=library_path)
        expect_output([built] + program_arguments, expected, cwd=work, env=run_environment)
        print('ran: %s' % line)


if __name__ == '__main__':
    main()
