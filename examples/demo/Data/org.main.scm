;; Demo variant "org": the plain set-up.
(define greeting "Hello from the org variant")
(define speed 1)
