# The two commands users and CI rely on:
#   make run   - install whatever is missing, build, start murmel
#   make test  - install whatever is missing, build, run every suite
SHELL := /bin/bash
.DEFAULT_GOAL := run

.PHONY: run test setup build bench fuzz-long clean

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

clean:
	rm -rf build
