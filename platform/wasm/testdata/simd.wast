;; SIMD is outside the engine's feature set: every module here is refused.
(module (func (export "f") (result v128) (v128.const i32x4 1 2 3 4)))
(module (func (export "g") (param v128) (result i32) (i32x4.extract_lane 0 (local.get 0))))
(module (memory 1) (func (export "h") (drop (v128.load (i32.const 0)))))
