# Front door: `make test` and `make demo` set up a fresh Debian machine,
# build, and run.
BUILD_DIR ?= build
PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev capnproto libcapnp-dev
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
# ON makes every compiler warning an error (CI builds so); read when a build
# folder is first configured.
WERROR ?= OFF

.PHONY: all deps configure build test demo clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing packages. Run:"; \
	    echo "  sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_WERROR=$(WERROR); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The whole suite built with a sanitizer in a folder of its own, at -O1; any
# report fails its test. The acceptance scripts scale their time limits by
# KESTRUN_TIME_SCALE for the slower binary.
#   $(call sanitized-suite,FOLDER,CMAKE OPTION,TIME SCALE,ENVIRONMENT)
define sanitized-suite
	@[ -f $(1)/build.ninja ] || cmake -S . -B $(1) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  $(2) -DQEL_WERROR=$(WERROR)
	cmake --build $(1) -j $(JOBS)
	cd $(1) && KESTRUN_TIME_SCALE=$(3) $(4) ctest --output-on-failure -j $(JOBS)
endef

# Address and undefined-behaviour sanitizers.
SANITIZE_DIR ?= build-sanitize
.PHONY: test-sanitize
test-sanitize: deps
	$(call sanitized-suite,$(SANITIZE_DIR),-DQEL_SANITIZE=ON,4,\
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1)

# The thread sanitizer: the replay's runs share the snapshot, the event log
# and the allocator across threads.
THREAD_DIR ?= build-thread
.PHONY: test-thread
test-thread: deps
	$(call sanitized-suite,$(THREAD_DIR),-DQEL_SANITIZE_THREAD=ON,8,\
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1)

demo: build
	./$(BUILD_DIR)/kestrun replay examples/demo.json 0 1 1 2 2 3

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(THREAD_DIR) $(FUZZ_BUILD_DIR)

# Fuzzing: clang 19 with libFuzzer and both sanitizers, in its own build
# folder (the normal build stays g++). `make fuzz` runs every target for
# FUZZ_SECONDS; see fuzz/run.sh.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := $(shell awk '!/^\#/ && NF { print $$1 }' fuzz/targets.txt)

.PHONY: fuzz fuzz-build

fuzz-build:
	@$(MAKE) --no-print-directory deps PACKAGES="$(PACKAGES) clang-19 libclang-rt-19-dev"
	@if [ ! -f $(FUZZ_BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON \
	    -DQEL_WERROR=$(WERROR) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/fuzz/clang-fuzz.cmake; \
	fi
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

fuzz: fuzz-build
	bash fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Formatting and static analysis. `make format` rewrites every source in
# place; `make format-check` lists those that differ from .clang-format and
# fails if there are any. `make tidy` runs the checks of .clang-tidy over
# the build's compile_commands.json with clang-tidy 19, the first whose
# front end reads the g++ 12 standard library's std::expected (the Cap'n
# Proto headers want the same comparison shim as the fuzz build; like the
# fuzz build it ignores the deprecations clang reports inside that library's
# std::stable_sort).
CLANG_FORMAT ?= clang-format-14
CLANG_TIDY_RUN ?= run-clang-tidy-19
FORMAT_FILES = $(shell find qel_support qel_exchange qel_codegen qel_package kestrun bench fuzz \
  test_support -name '*.h' -o -name '*.cc' | sort)
TIDY_FILES := ^$(CURDIR)/(qel_[a-z]+|kestrun|bench)/
TIDY_HEADERS := ^$(CURDIR)/(qel_[a-z]+|kestrun|bench|test_support)/

.PHONY: format format-check tidy

format:
	@$(MAKE) --no-print-directory deps PACKAGES="clang-format-14"
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	@$(MAKE) --no-print-directory deps PACKAGES="clang-format-14"
	@bad=""; \
	for f in $(FORMAT_FILES); do \
	  $(CLANG_FORMAT) --dry-run --Werror "$$f" >/dev/null 2>&1 || bad="$$bad $$f"; \
	done; \
	if [ -n "$$bad" ]; then \
	  echo "Not formatted (make format rewrites them):"; \
	  for f in $$bad; do echo "  $$f"; done; \
	  exit 1; \
	fi; \
	echo "format-check: every source is formatted"

tidy: build
	@$(MAKE) --no-print-directory deps PACKAGES="clang-tidy-19"
	$(CLANG_TIDY_RUN) -p $(BUILD_DIR) -j $(JOBS) -quiet \
	  -extra-arg=-include$(CURDIR)/fuzz/capnp_clang_compat.h -extra-arg=-Wno-deprecated-declarations \
	  -header-filter='$(TIDY_HEADERS)' '$(TIDY_FILES)'
