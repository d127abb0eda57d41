;; Demo variant "qeb": the quiet one.
(define greeting "Hello from the qeb variant")
(define speed 0)
