# The two commands users and CI rely on:
#   make run   - install whatever is missing, build, start murmel
#   make test  - install whatever is missing, build, run every suite
SHELL := /bin/bash
.DEFAULT_GOAL := run

.PHONY: run test setup build bench fuzz-long install uninstall deb windows clean

setup:
	@scripts/bootstrap

build: setup
	@scripts/build dev

run: setup
	@scripts/run

test: setup
	@scripts/test-all

bench: setup
	@scripts/bench

# How long each fuzz target runs: make fuzz-long FUZZ_SECONDS=1800
FUZZ_SECONDS ?= 600
fuzz-long: setup
	@MURMEL_FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/test-all fuzz

# Installs like a desktop application: make install [PREFIX=/usr/local] [DESTDIR=...]
PREFIX ?= /usr/local
install: setup
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" scripts/install install

uninstall:
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" scripts/install uninstall

# dist/murmel_<version>_<arch>.deb, then its checks (tests/package/run)
deb: setup
	@deb=$$(scripts/deb) && echo "built $$deb" && tests/package/run "$$deb"

# dist/murmel-win64.zip: murmel.exe and the engine cross-built with mingw-w64.
windows: setup
	@scripts/windows dist

clean:
	rm -rf build
