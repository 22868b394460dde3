-- 049_plugins_wasm_entrypoint_runtime
--
-- Plug-ins installed before the runtime was recorded all read as "go"; a
-- module file ending in ".wasm" runs in the WebAssembly sandbox.

UPDATE plugins SET runtime = 'wasm'
WHERE runtime = 'go' AND substr(entrypoint, -5) = '.wasm';
