# Entry points for people and CI; the work is done by CMake presets.
.PHONY: all setup build test asan tsan armhf bench fuzz clean run

all: build

setup:
	scripts/setup

build: setup
	cmake --preset default
	cmake --build --preset default

# The main job: the dev host serving the plug-in with the simulated device on
# 127.0.0.1:8080 until Ctrl-C, with the service locator and a DNS-SD daemon
# beside it (scripts/run-dev).
run: build
	@echo 'Try, from another terminal:'
	@echo "  curl -s -H 'Content-Type: application/x-www-form-urlencoded; charset=UTF-8' --data-raw 'form_data=Function%3DEnumSystemExperts%26response_encoding%3DUTF-8%26' http://127.0.0.1:8080/qelsysapi/Server"
	@echo "  curl -s http://127.0.0.1:8080/qelsysapi/ItemBindings"
	@echo "  curl -s 'http://127.0.0.1:8080/qelsysapi/ItemDefs?items=Clock,Ethernet0&loc=de'"
	@echo "  avahi-browse -rpt _qel-sysapi._tcp"
	@echo 'or with the client (docs/CLIENT.md):'
	@echo "  build/default/tools/client/qelsysapi experts"
	@echo "  build/default/tools/client/qelsysapi get storage/Clock"
	@echo "  build/default/tools/client/qelsysapi watch"
	@echo "  build/default/tools/client/qelsysapi discover"
	exec scripts/run-dev build/default --listen 127.0.0.1:8080

# The README's test command: installs what is missing, builds, runs every test.
test: build
	ctest --preset default

asan: setup
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

armhf: setup
	cmake --preset armhf
	cmake --build --preset armhf
	ctest --preset armhf

# Every fuzz target (clang's libFuzzer with ASan and UBSan) for FUZZ_SECONDS
# each, one after another: make fuzz FUZZ_SECONDS=600
FUZZ_SECONDS ?= 30
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz
	fuzz/run $(FUZZ_SECONDS)

bench: build
	for b in build/default/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
