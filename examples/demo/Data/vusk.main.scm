;; Demo variant "vusk": everything a little faster.
(define greeting "Hello from the vusk variant")
(define speed 2)
